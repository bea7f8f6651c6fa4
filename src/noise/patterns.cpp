#include <string>

#include "noise/noise.h"

namespace velto::noise {

const HandshakePattern& PatternNK() {
  static const HandshakePattern pattern{
      .name = "NK",
      .initiator_premessage = {},
      .responder_premessage = {Token::kS},
      .messages = {{Token::kE, Token::kES}, {Token::kE, Token::kEE}},
  };
  return pattern;
}

const HandshakePattern& PatternIK() {
  static const HandshakePattern pattern{
      .name = "IK",
      .initiator_premessage = {},
      .responder_premessage = {Token::kS},
      .messages = {{Token::kE, Token::kES, Token::kS, Token::kSS},
                   {Token::kE, Token::kEE, Token::kSE}},
  };
  return pattern;
}

const HandshakePattern& PatternIKpsk2() {
  static const HandshakePattern pattern = WithPSK(PatternIK(), 2);
  return pattern;
}

HandshakePattern WithPSK(const HandshakePattern& pattern, size_t position) {
  if (position > pattern.messages.size()) return pattern;
  HandshakePattern out = pattern;
  out.name += UsesPSK(pattern) ? "+psk" : "psk";
  out.name += std::to_string(position);
  if (position == 0) {
    out.messages[0].insert(out.messages[0].begin(), Token::kPSK);
  } else {
    out.messages[position - 1].push_back(Token::kPSK);
  }
  return out;
}

bool UsesPSK(const HandshakePattern& pattern) {
  for (const auto& message : pattern.messages) {
    for (Token t : message) {
      if (t == Token::kPSK) return true;
    }
  }
  return false;
}

}  // namespace velto::noise
