#pragma once

// Stream secrets in API messages: the pre-shared keys, passphrases and
// pairing codes of a StreamSecurity and the passphrase of an SrtSettings. The
// engine keeps them (the stored document, the running legs) but never sends
// them out: every outgoing message of the gRPC servers passes through
// SecretRedactionInterceptor, which sends a redacted copy. The walks visit
// only set fields and skip map fields, so a message without stream security
// costs one walk and no allocation.

#include <string>

namespace google::protobuf {
class Message;
}

namespace audio_worker {
class FullConfigurationRequest;
class GetFullConfigurationResponse;
}  // namespace audio_worker

namespace orvex {

// True when the message or any message inside it holds a non-empty secret.
bool ContainsSecrets(const google::protobuf::Message& message);
// True when the message or any message inside it is a StreamSecurity whose
// encryption is not STREAM_ENCRYPTION_NONE.
bool UsesStreamSecurity(const google::protobuf::Message& message);
// Empties every secret in the message tree, in place, and sets key_set or
// passphrase_set where a secret was; a flag already set stays set, so
// redacting twice equals redacting once. A null message is ignored.
void RedactSecrets(google::protobuf::Message* message);

// A configuration a client read (redacted) and sends back to be applied
// carries key_set or passphrase_set with the secret itself empty: that means
// "keep the stored secret", never "no secret". Fills those secrets in from
// the running configuration, in every list the request shares with it: each
// element by its session, stream or rule id (by its place when it has none;
// the legs of one inbound session by their source too, and a leg whose
// source the client moved by the legs no other element pairs with),
// each endpoint by address and port, so the forwarders, routing streams,
// input devices and video streams keep theirs as the audio streams do. A
// secret the request gives, or an endpoint without the flag, is left as it is.
void KeepRedactedSecrets(audio_worker::FullConfigurationRequest* incoming,
                         const audio_worker::GetFullConfigurationResponse& running);

// The path of the first secret in the message that a client read redacted
// and that is still empty ("outbound_streams[0].destination_addresses[1].
// security"): a StreamSecurity that encrypts with key_set and no key,
// passphrase or pairing code, or an SrtSettings with passphrase_set and no
// passphrase. After KeepRedactedSecrets, one left names an endpoint the
// running configuration holds no secret for (added or moved by the client).
// Empty when there is none.
std::string RedactedSecretLeft(const google::protobuf::Message& message);

}  // namespace orvex
