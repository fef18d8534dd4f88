// Our entry in a PATH value: added at the end when it is missing, removed
// again without touching anything else. Both are pure string edits; the
// installer's path_entry program reads and writes the registry around them.
#pragma once

#include <string>

namespace qvt_install {

// True when two PATH elements name the same folder: compared without case
// (ASCII letters, as Windows compares these paths), without surrounding
// quotes and without a trailing backslash.
bool SameFolder(const std::wstring& a, const std::wstring& b);

// `path` with `entry` appended, or `path` itself when an element already
// names that folder. A value that ends with ';' gets "entry;", so that
// RemovePathEntry gives back exactly the value from before.
std::wstring AddPathEntry(const std::wstring& path, const std::wstring& entry);

// `path` without the elements that name `entry`'s folder; every other
// element, empty ones included, keeps its text and its place.
std::wstring RemovePathEntry(const std::wstring& path, const std::wstring& entry);

}  // namespace qvt_install
