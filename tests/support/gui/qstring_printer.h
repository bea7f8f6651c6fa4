// Lets GoogleTest print QString values (and stream them into failure messages) as UTF-8 text.
#pragma once

#include <QString>

#include <ostream>

inline std::ostream& operator<<(std::ostream& os, const QString& text) {
  return os << text.toStdString();
}

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
