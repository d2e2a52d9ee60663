#pragma once

// The build's version constants: the version banner, the command line's
// version text and the server information all report these.
namespace orvex::build {

inline constexpr const char* kVersion = "0.6.7";
inline constexpr const char* kReleaseTag = "v0.6.7";
inline constexpr bool kIsRelease = true;

// The short commit the engine was built from ("00000000" outside a git
// checkout); generated at build time.
extern const char kGitSha[];

}  // namespace orvex::build
