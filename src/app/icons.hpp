// The window's pictures: the two tree pictures and the pictures of the command
// buttons, drawn from the style's standard icons so they match the desktop.
#pragma once

#include <QIcon>

namespace vantorial::app {

QIcon EndpointPicture();
QIcon ProviderPicture();

enum class CommandPicture { Analyze, Cancel, Offline, About, Add, Delete, Refresh };
QIcon CommandIcon(CommandPicture picture);

}  // namespace vantorial::app
