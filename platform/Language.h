#pragma once
// Language texts: every user-visible text is fetched at run time by the name
// of its constant ("sConfirmLogout"). The English texts are compiled in; a
// language file beside the program overrides them.
//
// Language file ("*.lng", UTF-8, an optional byte-order mark):
//
//   ; a comment (also '#'); blank lines are ignored
//   [Language]
//   Name=Deutsch                      the name shown in the language list
//   [Constants]
//   sConfirmLogout=Wirklich abmelden?
//   [FMain]                           one section per form, by object name
//   FMain.windowTitle=Verwaltung      the form's own properties
//   btnOK.text=  OK
//   cbRange.items=Heute\nGestern      combo-box items, one per line
//
// Keys are trimmed; a value is taken exactly as it stands after the first
// '=' (leading blanks of a caption matter), with "\n" for a line break and
// "\\" for a backslash. Section and key names compare without case. Lines
// outside a section, without '=', with an empty key or with invalid UTF-8 are
// skipped: a damaged file loses those lines, never the program. The first
// occurrence of a key wins. A file without a name is listed by its file name.
//
// Registering defaults: a static library's objects are linked only when
// referenced, so a library registers its table from code that certainly runs
// (the first use of its own message function, or the program's start-up),
// not from a static initialiser. Registering is idempotent.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/AppPaths.h"
#include "platform/Messages.h"

// A programming error in the language texts (a constant registered twice with
// different texts).
class ELanguageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct TLanguageDefault {
  const char* name;
  const char* text;  // English, UTF-8
};

// Adds compiled-in English texts. Throws ELanguageError when a constant is
// already registered with another text; the same text again is accepted.
void RegisterLanguageDefaults(std::initializer_list<TLanguageDefault> table);
// The compiled-in text, or "" when the constant is unknown.
std::string LanguageDefault(const std::string& name);

// ASCII case-insensitive ordering for constant, section and key names.
struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TLanguageManager {
 public:
  // The name under which the compiled-in texts are listed, always first.
  static constexpr const char* kBuiltInName = "English";

  // One "key=value" line of a form's section, in file order.
  using TFormEntry = std::pair<std::string, std::string>;

  // Reads every "*.lng" file of the folder (not its subfolders, any case of
  // the extension) in the order of the file names, and makes the built-in
  // language active. Unreadable or oversized files are left out of the list.
  void ScanForLangFiles(const std::string& folder = AppPath());

  // Language names, the built-in one first.
  std::vector<std::string> LanguageNames() const;
  int LanguageCount() const;
  int LanguageIndex() const;
  // Makes the language at that list position active; a position outside the
  // list selects position 0. Listeners are told when the language changes.
  void SetLanguageIndex(int index);

  // The active language's text, else the compiled-in one, else the name.
  std::string ConstantValue(const std::string& name) const;
  // The active language's entries for a form; empty for the built-in one.
  std::vector<TFormEntry> FormEntries(const std::string& form) const;

  // Called after every change of the active language or of the list; a
  // listener removed meanwhile is not called any more.
  int AddChangeListener(std::function<void()> listener);
  void RemoveChangeListener(int id);

 private:
  struct TLangFile {
    std::string name;
    std::map<std::string, std::string, TNameLess> constants;
    std::map<std::string, std::vector<TFormEntry>, TNameLess> forms;
  };
  static bool LoadFile(const std::string& path, const std::string& fallbackName, TLangFile& out);
  void NotifyListeners();

  mutable std::mutex mu_;
  std::vector<TLangFile> files_;  // list position n + 1
  int active_ = 0;
  int nextListener_ = 1;
  std::map<int, std::function<void()>> listeners_;
};

// The program's language manager.
TLanguageManager& LangManager();

// One argument of a formatted text: a text or a number.
class TFormatArg {
 public:
  TFormatArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  TFormatArg(std::string s) : kind_(kText), text_(std::move(s)) {}
  TFormatArg(int v) : kind_(kInteger), integer_(v) {}
  TFormatArg(long v) : kind_(kInteger), integer_(v) {}
  TFormatArg(long long v) : kind_(kInteger), integer_(v) {}
  TFormatArg(unsigned v) : kind_(kInteger), integer_(v) {}
  TFormatArg(double v) : kind_(kFloat), float_(v) {}

  enum Kind { kText, kInteger, kFloat };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  long long integer() const { return integer_; }
  double floating() const { return float_; }

 private:
  Kind kind_;
  std::string text_;
  long long integer_ = 0;
  double float_ = 0;
};

// Fills the placeholders of a text: "%" ["index:"] ["-"] [width] ["." precision]
// type, where type is d, u, x (upper-case hexadecimal), s, f, e, g, n or m,
// and "%%" is a percent sign. A number placed into %s is written as text, a
// text placed into a number's placeholder is inserted as it stands. A
// placeholder without an argument, or one this function does not know, stays
// in the result as written, so a translator's slip never loses the message.
// Placeholders inside the arguments are never interpreted.
std::string FormatText(const std::string& format, const std::vector<TFormatArg>& args);

// The constant's text in the active language, formatted with the arguments
// when there are any (without arguments the text stands as it is).
std::string LangText(const std::string& constant, const std::vector<TFormatArg>& args = {});

// Shows the constant's text through ShowMessageBox with the constant's name in
// the request; returns the modal result of the button pressed.
int ShowLangMessage(const std::string& constant, TMsgDlgType type = TMsgDlgType::mtInformation,
                    unsigned buttons = mbOK, const std::vector<TFormatArg>& args = {});
