#pragma once
// Temporary state for a test: a private folder, and an environment variable
// set for a scope. Includes no product header.

#include <string>

namespace qvttest {

// A fresh, private folder, removed with everything in it when the object goes
// (also what a test made unreadable). Short enough below the temporary root
// that a Unix socket path fits in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `path()` + "/" + name.
    std::string Child(const std::string& name) const;

  private:
    std::string path_;
};

// Sets an environment variable for the scope (nullptr: unsets it), restoring
// the old value after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_;
    std::string old_;
};

// The whole contents of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qvttest
