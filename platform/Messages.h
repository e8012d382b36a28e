#pragma once
// Every message box of the program goes through ShowMessageBox, so that the
// window layer can show it and tests can see which message was asked for.
#include <functional>
#include <string>

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons as a bit set; the result is the modal result of the button pressed.
enum TMsgDlgButton : unsigned {
  mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64,
};

enum TModalResult : int {
  mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
};

struct TMessageRequest {
  std::string constant;  // the language constant's name, "" for a literal text
  std::string text;      // the text as it will be shown
  TMsgDlgType type = TMsgDlgType::mtInformation;
  unsigned buttons = mbOK;
};

using TMessageSink = std::function<int(const TMessageRequest&)>;

// Installs the sink and returns the previous one. With no sink the text is
// written to standard error and the first button's result is returned.
TMessageSink SetMessageSink(TMessageSink sink);

int ShowMessageBox(const TMessageRequest& request);
// A plain information box with a literal text.
void ShowMessage(const std::string& text);
