/*
 * Builds the immutable nodes behind Error handles and searches the chains they form. Every factory
 * ends in Make, which allocates a fresh node, so errors with equal texts still differ by identity.
 * Walk carries the searches: Is here and As in the header, which CodeOf uses, pass it a visitor
 * and differ only in what that accepts.
 */
#include "base/error.h"

namespace velto {

namespace {
// Message() and Causes() return references, so an empty Error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> causes, std::any payload) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->payload = std::move(payload);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string_view text) { return Make(std::string(text), {}, {}); }
Error Error::New(std::string_view text) { return Make(std::string(text), {}, {}); }
Error Error::Wrap(std::string_view text, std::vector<Error> causes) {
  return Make(std::string(text), std::move(causes), {});
}

Error Error::FromCode(std::error_code code, std::string_view context) {
  std::string msg;
  if (!context.empty()) {
    msg.append(context);
    msg.append(": ");
  }
  // Only a capital followed by a lowercase letter is lowered, so a text that opens with an acronym
  // keeps it.
  std::string text = code.message();
  // OS texts read as Go prints them: "connection refused", not "Connection refused".
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z' &&
      (code.category() == std::generic_category() || code.category() == std::system_category())) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  msg.append(text);
  return Make(std::move(msg), {}, std::any(code));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }
const std::any* Error::Payload() const {
  return node_ && node_->payload.has_value() ? &node_->payload : nullptr;
}

namespace errors {
namespace detail {
bool Walk(const Error& err, const void* ctx, bool (*visit)(const Error&, const void*)) {
  if (!err) return false;
  if (visit(err, ctx)) return true;
  for (const Error& c : err.Causes()) {
    if (Walk(c, ctx, visit)) return true;
  }
  return false;
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // Walk never visits an empty error, so an empty target is answered here: it matches success
  // only.
  if (!target) return !err;
  return detail::Walk(err, &target, [](const Error& e, const void* t) {
    return e == *static_cast<const Error*>(t);
  });
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  // A single remaining error is wrapped too, so the result has a new identity and the original is
  // found through Is.
  return Error::Wrap(text, std::move(errs));
}

std::error_code CodeOf(const Error& err) {
  const std::error_code* c = As<std::error_code>(err);
  return c ? *c : std::error_code();
}

}  // namespace errors
}  // namespace velto
