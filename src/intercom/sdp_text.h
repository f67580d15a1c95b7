// The signalling texts: session descriptions travel as standard base64 with padding.
#pragma once

#include <string>

#include "base/error.h"

namespace intercom {

// Line breaks are skipped, as the consoles' own decoders do; the error names the first byte that
// does not fit ("illegal base64 data at input byte N").
base::Result<std::string> DecodeStdBase64(const std::string& text);
std::string EncodeStdBase64(const std::string& bytes);

// The Opus payload type of an offer's first audio line (the peers differ: 96, 111, ...); 111 when
// it names none, -1 when the text is not a session description with a media line.
int OfferOpusPayloadType(const std::string& sdp);

}  // namespace intercom
