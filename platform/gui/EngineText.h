#pragma once
// Engine texts are single-byte Windows-1252; the windows speak UTF-16. The
// conversion happens here and nowhere else. A character with no 1252 form
// becomes '?'.
#include <QString>
#include <string>

QString FromEngineText(const std::string& text);
std::string ToEngineText(const QString& text);
