// The certificates an HTTP client trusts: apart from http.h so that a record which only names
// them (the backend environment) does not pull the client's socket headers in.
#pragma once

#include <string>

namespace velto::http {

// Certificates to trust besides (or instead of) the system's store.
struct TrustAnchors {
  std::string ca_file;       // a PEM file of CA certificates
  std::string ca_pem;        // PEM text of CA certificates
  bool system_roots = true;  // false: trust only the certificates above (Go's RootCAs)
};

}  // namespace velto::http
