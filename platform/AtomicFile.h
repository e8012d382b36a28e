#pragma once
#include <cstdint>
#include <string>

// Writes the whole file through a temporary beside it and a rename, so a
// reader sees the old content or the new, never half of it.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error);

// The same for a file written piece by piece, whose size need not fit in
// memory: the pieces go to a temporary beside the file, which takes the
// file's name only on Commit. Anything else (Discard, a failure, the writer
// destroyed first) removes the temporary and leaves an earlier file of that
// name as it was. Failures throw std::runtime_error naming the file.
class TAtomicFileWriter {
 public:
  explicit TAtomicFileWriter(std::string path);
  ~TAtomicFileWriter();
  TAtomicFileWriter(const TAtomicFileWriter&) = delete;
  TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;

  void Write(const std::string& bytes);
  // Bytes written so far.
  uint64_t Size() const { return Written_; }
  // Puts `head` in place of the first headLength bytes written, the rest
  // following unchanged (a count in a title known only at the end).
  void ReplaceHead(uint64_t headLength, const std::string& head);
  void Commit();
  void Discard();
  const std::string& TemporaryPath() const { return Tmp_; }

 private:
  void Flush();
  [[noreturn]] void Fail(const std::string& what, int error);

  std::string Path_;
  std::string Tmp_;
  int Fd_ = -1;
  std::string Buffer_;
  uint64_t Written_ = 0;
};
