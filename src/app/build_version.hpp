#pragma once
// The version this program reports and the self-update compares against.
// Each program compiles its own copy of the one small generated file that
// defines it, so a build at another version recompiles nothing else.

namespace vkcm {

const char* build_version();

}  // namespace vkcm
