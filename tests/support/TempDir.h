#pragma once
// A fresh folder per test, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <string>

class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Points the settings store at a file of its own for the life of the object.
class TScopedRegistry {
 public:
  TScopedRegistry() : file_(dir_.file("registry.reg")) {
    if (const char* old = std::getenv("QUORVIX_REGISTRY")) old_ = old, hadOld_ = true;
    ::setenv("QUORVIX_REGISTRY", file_.c_str(), 1);
  }
  ~TScopedRegistry() {
    if (hadOld_) ::setenv("QUORVIX_REGISTRY", old_.c_str(), 1);
    else ::unsetenv("QUORVIX_REGISTRY");
  }
  const std::string& file() const { return file_; }
  const TTempDir& dir() const { return dir_; }

 private:
  TTempDir dir_;
  std::string file_;
  std::string old_;
  bool hadOld_ = false;
};
