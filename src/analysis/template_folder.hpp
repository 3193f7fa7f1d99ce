// Where the report template (tpl/ with index.html) is: beside the program, or
// one or two folders up, as in the build tree, which keeps the programs in
// src/app/ and src/cli/ and the template in tpl/.
#pragma once

#include <string>

namespace vantorial::analysis {

//! The folder of the running program (/proc/self/exe); the current folder when
//! that cannot be read.
std::string ProgramFolder();

//! The canonical path of the first of PROGRAM/tpl, PROGRAM/../tpl and
//! PROGRAM/../../tpl that holds "index.html", for `programFolder` (empty: the
//! running program's). Throws vantorial::Error naming the places tried.
std::string FindTemplateFolder(const std::string& programFolder = {});

//! The country data a fresh install builds its country table from: the folder
//! VANTORIAL_COUNTRY_DATA names when set, else the first of PROGRAM/country-data,
//! PROGRAM/../country-data and PROGRAM/../../country-data that holds the IPv4
//! ranges (the first of them when none does: building then names what is missing).
std::string FindCountryDataFolder(const std::string& programFolder = {});

}  // namespace vantorial::analysis
