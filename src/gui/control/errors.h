// The texts of failed requests: of a connection that could not be made, of a route whose reply
// was not a 2xx one, and the daemon's error text inside a reply body.
#pragma once

#include <QByteArray>
#include <QString>

#include "gui/control/transport.h"

namespace velto::gui::ControlClient {

// Why a connection to the daemon's socket could not be made.
enum class ConnectFailure { kRefused, kNotFound, kAccessDenied, kOther };

// Refused or not found: "Velto daemon is not running."; an access error: "Velto daemon access
// denied."; any other kind: socketText trimmed, or "Could not connect to Velto daemon." when
// that is empty. The three are translated in the context "ControlClient".
QString connectErrorMessage(ConnectFailure kind, const QString& socketText);

// Writes the error text of a request whose status is not 2xx: the transport's own text stands
// when the reply never completed and one was written; else the body's error text, else "control
// request failed" (no status) or "control request failed with HTTP <status>". Nothing without
// errorText.
void requestFailureMessage(const ControlReply& reply, QString* errorText);

// The first non-empty string of "error", "message" and "last_error" of a JSON object body,
// unchanged; otherwise the whole body as UTF-8, trimmed (possibly empty).
QString errorMessageFromBody(const QByteArray& body);

// The fixed texts the transport and its callers share.
QString notRunningText();
QString accessDeniedText();
QString unverifiedServiceText();
QString canceledText();
QString timedOutText();

}  // namespace velto::gui::ControlClient
