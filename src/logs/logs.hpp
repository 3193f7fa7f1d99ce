// Front door of the logs layer: text lines, the delimited split,
// percent-decoding, the canonical log format and store paths, the Common Log
// and S3 converters, and the country database.
#pragma once

#include "logs/canonical.hpp"
#include "logs/clf.hpp"
#include "logs/country.hpp"
#include "logs/delimited_split.hpp"
#include "logs/error.hpp"
#include "logs/percent.hpp"
#include "logs/s3.hpp"
#include "logs/text_lines.hpp"
