/* A stand-in runtime library for the binding tests. Its behaviour follows the
 * environment variable KX2_FAKE_ORT_MODE:
 *   "null_base"  OrtGetApiBase returns null
 *   "none"       no API version is granted
 *   "only14"     only API version 14 is granted
 *   "env_fail"   CreateEnv fails
 *   "opts_fail"  CreateSessionOptions fails
 *   "no_array"   the from-memory session constructor is missing
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct FakeStatus { char msg[128]; } FakeStatus;

static const char* mode(void) {
    const char* m = getenv("KX2_FAKE_ORT_MODE");
    return m ? m : "";
}

static FakeStatus* make_status(const char* msg) {
    FakeStatus* s = (FakeStatus*)calloc(1, sizeof(FakeStatus));
    if (s) strncpy(s->msg, msg, sizeof s->msg - 1);
    return s;
}

static const char* get_error_message(const void* status) { return ((const FakeStatus*)status)->msg; }
static void release_status(void* status) { free(status); }

static int g_env;
static void* create_env(int level, const char* logid, void** out) {
    (void)level;
    (void)logid;
    if (strcmp(mode(), "env_fail") == 0) return make_status("fake env refused");
    *out = &g_env;
    return NULL;
}
static void release_env(void* env) { (void)env; }

static void* create_session_options(void** out) {
    if (strcmp(mode(), "opts_fail") == 0) return make_status("fake options refused");
    *out = malloc(8);
    return NULL;
}
static void release_session_options(void* o) { free(o); }

static void* create_session(const void* env, const char* path, const void* opts, void** out) {
    (void)env;
    (void)path;
    (void)opts;
    *out = NULL;
    return make_status("fake cannot build sessions");
}
static void* create_session_from_array(const void* env, const void* b, size_t n, const void* opts,
                                       void** out) {
    (void)b;
    (void)n;
    return create_session(env, "", opts, out);
}

static void* g_table[400];

static const void* get_api(uint32_t version) {
    if (strcmp(mode(), "none") == 0) return NULL;
    if (strcmp(mode(), "only14") == 0 && version != 14) return NULL;
    memset(g_table, 0, sizeof g_table);
    g_table[2] = (void*)&get_error_message;
    g_table[3] = (void*)&create_env;
    g_table[7] = (void*)&create_session;
    if (strcmp(mode(), "no_array") != 0) g_table[8] = (void*)&create_session_from_array;
    g_table[10] = (void*)&create_session_options;
    g_table[92] = (void*)&release_env;
    g_table[93] = (void*)&release_status;
    g_table[100] = (void*)&release_session_options;
    return g_table;
}
static const char* get_version(void) { return "0.0-fake"; }

static const void* g_base[2] = {(const void*)&get_api, (const void*)&get_version};

const void* OrtGetApiBase(void) {
    if (strcmp(mode(), "null_base") == 0) return NULL;
    return g_base;
}
