// Where a log file lives, as a writer that may be root must reach it: a
// trusted base (a home from the password database, a system folder), the
// folders below it that are walked without following links, the file's name
// and whose folders and file they are (see OwnedTree).
#pragma once

#include <string>

#include "base/OwnedTree.h"

namespace kavro {

struct LogFileLocation {
    OwnedTree tree;
    std::string folder;  // below the tree's base
    std::string name;

    std::string folderPath() const;
    std::string path() const;

    // The file at this path, its folder's parent taken as the base; the process's own.
    static LogFileLocation atPath(const std::string& path);
    // The log file in a home's log folder, the home's owner's.
    static LogFileLocation inHome(const std::string& home, const FileOwner& owner);
    // The log file in the shared log folder, the process's own (root's, for the roles that write there).
    static LogFileLocation shared();

    bool operator==(const LogFileLocation& other) const { return path() == other.path(); }
};

}  // namespace kavro
