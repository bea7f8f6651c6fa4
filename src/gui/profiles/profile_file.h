// The strict read of a profile file that the user picked: a regular file (a symbolic link counts
// by what it points to) of at most 1 MiB of UTF-8 without NUL characters. A leading byte-order
// mark is dropped. The daemon would refuse or misread anything else, so the editor refuses it
// first with a text the user can act on.
#pragma once

#include <QString>
#include <QStringView>

namespace velto::gui {

// A profile's configuration text holds at most this many bytes in UTF-8 (and so at most this
// many UTF-16 characters).
inline constexpr qsizetype kProfileContentLimit = 1048576;

struct ProfileFileText {
  QString text;   // the decoded content; empty on failure
  QString error;  // empty on success, else the text to show (translated, context "ProfilesPane")
};

ProfileFileText readProfileFile(const QString& path);

// The UTF-8 size of a text, without building the bytes.
qsizetype utf8Size(QStringView text);

// More than kProfileContentLimit characters or UTF-8 bytes.
bool exceedsProfileContentLimit(QStringView text);

}  // namespace velto::gui
