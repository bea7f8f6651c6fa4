// Socket error classes for the tunnel client's failover, logging and retry decisions. Each test
// walks the whole chain of wrapped causes and is true when any error in it belongs to the class;
// an empty error is in no class.
//
// Errors carry OS numbers as std::error_code payloads (errors::CodeOf). POSIX numbers are matched
// by value in the generic and system categories; Windows and Winsock numbers (from the platform
// layer's emulation of the Windows socket stack) use WindowsCategory().
#pragma once

#include <string>
#include <system_error>

#include "base/error.h"

namespace velto::socketerr {

// The deadline of a socket operation passed ("i/o timeout").
inline const Error ErrIODeadline = Error::Sentinel("i/o timeout");

const std::error_category& WindowsCategory();
std::error_code WindowsError(int code);

bool Canceled(const Error& err);
bool Timeout(const Error& err);
bool Refused(const Error& err);
bool Reset(const Error& err);
bool Unreachable(const Error& err);
bool NetworkDown(const Error& err);
bool TooLarge(const Error& err);
bool Denied(const Error& err);

// The short word of the first of these classes err belongs to: "timeout", "refused",
// "unreachable", "reset" or "denied"; "socket" for any other error and for none.
std::string Kind(const Error& err);

}  // namespace velto::socketerr
