#include "gui/profiles/profile_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace velto::gui {
namespace {

QString text(const char* source) { return QCoreApplication::translate("ProfilesPane", source); }

ProfileFileText failure(const char* source) { return {QString(), text(source)}; }

}  // namespace

qsizetype utf8Size(QStringView view) {
  qsizetype size = 0;
  for (qsizetype i = 0; i < view.size(); ++i) {
    const char16_t c = view[i].unicode();
    if (c < 0x80) {
      size += 1;
    } else if (c < 0x800) {
      size += 2;
    } else if (QChar::isHighSurrogate(c) && i + 1 < view.size() &&
               QChar::isLowSurrogate(view[i + 1].unicode())) {
      size += 4;
      ++i;
    } else {
      size += 3;  // a lone surrogate is written as the replacement character, three bytes too
    }
  }
  return size;
}

bool exceedsProfileContentLimit(QStringView view) {
  return view.size() > kProfileContentLimit || utf8Size(view) > kProfileContentLimit;
}

ProfileFileText readProfileFile(const QString& path) {
  // isFile follows symbolic links and is false for directories, FIFOs, sockets and devices,
  // which would block or never end.
  if (path.isEmpty() || !QFileInfo(path).isFile()) {
    return failure("Could not read the selected file.");
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return failure("Could not read the selected file.");
  // One byte more than the limit tells an oversized file from one of exactly the limit.
  QByteArray data(kProfileContentLimit + 1, Qt::Uninitialized);
  qsizetype got = 0;
  while (got < data.size()) {
    const qint64 n = file.read(data.data() + got, data.size() - got);
    if (n < 0) return failure("Could not read the selected file.");
    if (n == 0) break;
    got += n;
  }
  if (got > kProfileContentLimit) return failure("Profile content must not exceed 1 MiB.");
  data.truncate(got);
  // Stateless: a sequence cut off at the end of the file is an error too, not input still to
  // come. A leading byte-order mark is skipped.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString decoded = decoder(data);
  if (decoder.hasError() || decoded.contains(QChar(u'\0'))) {
    return failure("Profile content must be UTF-8 text.");
  }
  return {decoded, QString()};
}

}  // namespace velto::gui
