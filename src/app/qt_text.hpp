// The window's texts come from the layers below as UTF-8.
#pragma once

#include <QString>

#include <string_view>

namespace vantorial::app {

inline QString Text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace vantorial::app
