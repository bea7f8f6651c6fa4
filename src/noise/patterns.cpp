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

}  // namespace velto::noise
