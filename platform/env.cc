// The process-wide Env: the real platform, or the one a test put in its place.
#include "platform/env.h"

#include "platform/env-wrapper.h"
#include "platform/net-common.h"

namespace trv {

namespace {
Env* g_test_env = nullptr;
}

Env* Env::Default() { return g_test_env ? g_test_env : RealEnv(); }
void Env::SetDefaultForTest(Env* env) { g_test_env = env; }

bool NameOneFile(Env* env, const std::string& a, const std::string& b) {
  FileId ia, ib;
  return env->GetFileId(a, &ia).ok() && ia.index != 0 && env->GetFileId(b, &ib).ok() && ia == ib;
}

ScopedDefaultEnv::ScopedDefaultEnv(Env* env) : previous_(g_test_env) { Env::SetDefaultForTest(env); }
ScopedDefaultEnv::~ScopedDefaultEnv() { Env::SetDefaultForTest(previous_); }

}  // namespace trv
