/*
 * Converts signalling text between base64 and plain form, and finds the payload number an SDP
 * offer assigns to Opus.
 */
#include "intercom/sdp_text.h"

#include <gst/sdp/sdp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace intercom {

base::Result<std::string> DecodeStdBase64(const std::string& text) {
  base::Result<std::string> r;
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in;
  std::vector<std::size_t> at;  // the position of each kept byte in the text
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Line breaks are skipped but still count in error positions: in "AB\nC*" the bad byte is the
    // fourth kept one, reported as byte 4.
    if (text[i] == '\r' || text[i] == '\n') continue;
    in.push_back(text[i]);
    at.push_back(i);
  }
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Padding is accepted only in the last two places of a length divisible by four, and nothing
    // may follow it: "QQ==" passes, "QQ=Q" fails at byte 3.
    const bool ok =
        in[i] == '=' ? in.size() % 4 == 0 && i + 2 >= in.size() : pad == 0 && alphabet.find(in[i]) != std::string::npos;
    if (!ok) {
      r.err = base::Error("illegal base64 data at input byte " + std::to_string(at[i]));
      return r;
    }
    if (in[i] == '=') ++pad;
  }
  if (in.size() % 4 != 0) {
    // Points at the start of the incomplete group: six kept characters give q = 4.
    const std::size_t q = in.size() / 4 * 4;
    r.err = base::Error("illegal base64 data at input byte " + std::to_string(q < at.size() ? at[q] : text.size()));
    return r;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) {
    r.err = base::Error("illegal base64 data at input byte 0");
    return r;
  }
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields n = 3, and minus two pads
  // leaves one byte. Empty input gives an empty result without error.
  out.resize(static_cast<std::size_t>(n) - pad);
  r.value = std::move(out);
  return r;
}

std::string EncodeStdBase64(const std::string& in) {
  // The extra byte takes the terminating NUL that EVP_EncodeBlock writes but does not count: one
  // input byte needs 5, trimmed to 4.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int OfferOpusPayloadType(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return -1;
  }
  // An offer with media but no usable Opus entry yields 111; one without media yields -1, like
  // text that does not parse.
  int found = gst_sdp_message_medias_len(sdp) == 0 ? -1 : 111;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp) && found == 111; ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* at = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(at->key, "rtpmap") != 0 || !at->value) continue;
      char* end = nullptr;
      // For "96 opus/48000/2" this reads 96 and leaves end at the space before the codec name.
      long pt = std::strtol(at->value, &end, 10);
      if (end == at->value || pt < 0 || pt > 127) continue;
      std::string codec(end);
      codec.erase(0, codec.find_first_not_of(' '));
      std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
      if (codec.rfind("opus/", 0) == 0) {
        found = static_cast<int>(pt);
        break;
      }
    }
    // Only the first audio section is examined, whether or not it listed Opus.
    break;
  }
  gst_sdp_message_free(sdp);
  return found;
}

}  // namespace intercom
