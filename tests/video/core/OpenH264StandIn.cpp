// A library that looks like OpenH264 but lacks WelsDestroyDecoder: the
// loader must pass it over for the next candidate.

class ISVCEncoder;
class ISVCDecoder;

extern "C" {
int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
  *encoder = nullptr;
  return 1;
}
void WelsDestroySVCEncoder(ISVCEncoder*) {}
long WelsCreateDecoder(ISVCDecoder** decoder) {
  *decoder = nullptr;
  return 1;
}
}
