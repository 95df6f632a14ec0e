/* A stand-in runtime library for the binding tests. Its behaviour follows the
 * environment variable KX2_FAKE_ORT_MODE:
 *   "null_base"  OrtGetApiBase returns null
 *   "none"       no API version is granted
 *   "only14"     only API version 14 is granted
 *   "env_fail"   CreateEnv fails
 *   "opts_fail"  CreateSessionOptions fails
 *   "no_array"   the from-memory session constructor is missing
 * and, with a stand-in session of one input "in0" (float, [1,4]):
 *   "sess_no_outputs"   the session has no outputs
 *   "sess_tensor_fail"  tensor creation is refused
 *   "sess_run_fail"     the run fails
 *   "sess_no_value"     the run succeeds but returns no output value
 * The thread count and configuration entries of the last session created are
 * kept as text ("threads=N;key=value;..."), read through
 * kx2_fake_ort_session_options.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A null status means success. Anything else is a heap object that the caller reads through
   get_error_message and gives back through release_status. */
typedef struct FakeStatus { char msg[128]; } FakeStatus;

/* Reads the environment on each call, so a test can change the mode while the library stays
   loaded. It never returns null, which lets callers pass the result straight to strcmp. */
static const char* mode(void) {
    const char* m = getenv("KX2_FAKE_ORT_MODE");
    return m ? m : "";
}

static FakeStatus* make_status(const char* msg) {
    FakeStatus* s = (FakeStatus*)calloc(1, sizeof(FakeStatus));
    /* calloc cleared the buffer and the copy leaves the last byte alone, so even a message that is
       too long stays terminated. */
    if (s) strncpy(s->msg, msg, sizeof s->msg - 1);
    return s;
}

static const char* get_error_message(const void* status) { return ((const FakeStatus*)status)->msg; }
static void release_status(void* status) { free(status); }

/* Only the address serves, as a handle that is not null. It is not heap memory, so release_env has
   nothing to free. */
static int g_env;
static void* create_env(int level, const char* logid, void** out) {
    (void)level;
    (void)logid;
    if (strcmp(mode(), "env_fail") == 0) return make_status("fake env refused");
    *out = &g_env;
    return NULL;
}
static void release_env(void* env) { (void)env; }

/* Session options: the settings as text, appended to as they are set. */
enum { kOptionsText = 512 };
/* Outlives the options object it was copied from, so a test can read the settings after the
   binding has released that object. Empty until a session is requested with options. */
static char g_last_options[kOptionsText];

/* The handle is the text buffer itself, zeroed so that it begins as an empty string.
   release_session_options frees it. */
static void* create_session_options(void** out) {
    if (strcmp(mode(), "opts_fail") == 0) return make_status("fake options refused");
    *out = calloc(1, kOptionsText);
    return NULL;
}
static void release_session_options(void* o) { free(o); }
static void options_append(void* o, const char* text) {
    char* s = (char*)o;
    const size_t used = strlen(s);
    /* An entry that does not fit is left out whole, so the text never ends in half an entry. The
       extra 1 is for the terminator: with 505 characters used, the ten of "threads=4;" are
       dropped. */
    if (used + strlen(text) + 1 < kOptionsText) strcat(s, text);
}
static void* set_intra_op_threads(void* o, int threads) {
    char text[32];
    snprintf(text, sizeof text, "threads=%d;", threads);
    options_append(o, text);
    return NULL;
}
static void* add_config_entry(void* o, const char* key, const char* value) {
    char text[256];
    snprintf(text, sizeof text, "%s=%s;", key, value);
    options_append(o, text);
    return NULL;
}
/* Returns the static buffer, not a copy. The next session created with options overwrites it, and
   the caller must not free it. */
const char* kx2_fake_ort_session_options(void) { return g_last_options; }

static int g_session, g_allocator, g_type_info, g_memory, g_value;

static int session_mode(void) { return strncmp(mode(), "sess_", 5) == 0; }

/* Both constructors end here. The options are recorded before the outcome is decided, so they can
   be read even when the session is refused. With null options the text of the previous session
   stays. */
static void* create_session(const void* env, const char* path, const void* opts, void** out) {
    (void)env;
    (void)path;
    if (opts) {
        strncpy(g_last_options, (const char*)opts, kOptionsText - 1);
        g_last_options[kOptionsText - 1] = 0;
    }
    *out = NULL;
    /* Sessions exist only in the modes that begin with "sess_"; in every other mode the caller
       gets an error and a null handle. */
    if (session_mode()) {
        *out = &g_session;
        return NULL;
    }
    return make_status("fake cannot build sessions");
}
/* Shared by several release slots. The handles passed out by this library for sessions, values and
   the like are addresses of static variables, so freeing them would be an error. */
static void release_nothing(void* p) { (void)p; }
static void* get_allocator(void** out) {
    *out = &g_allocator;
    return NULL;
}
/* Frees the names made by strdup in input_name and output_name. The allocator handle is only a
   token, as both sides use the C heap. */
static void* allocator_free(void* alloc, void* p) {
    (void)alloc;
    free(p);
    return NULL;
}
static void* input_count(const void* s, size_t* out) {
    (void)s;
    *out = 1;
    return NULL;
}
static void* output_count(const void* s, size_t* out) {
    (void)s;
    *out = strcmp(mode(), "sess_no_outputs") == 0 ? 0 : 1;
    return NULL;
}
/* Makes a new copy on each call because the caller owns the name and returns it through
   allocator_free. A string literal here would break that free. */
static void* input_name(const void* s, size_t i, void* a, char** out) {
    (void)s;
    (void)i;
    (void)a;
    *out = strdup("in0");
    return NULL;
}
static void* output_name(const void* s, size_t i, void* a, char** out) {
    (void)s;
    (void)i;
    (void)a;
    *out = strdup("out0");
    return NULL;
}
static void* input_type_info(const void* s, size_t i, void** out) {
    (void)s;
    (void)i;
    *out = &g_type_info;
    return NULL;
}
static void* onnx_type(const void* t, int* out) {
    (void)t;
    *out = 1;
    return NULL;
}
/* Hands back the type info under another type without allocating, so the result needs no release
   of its own. */
static void* cast_to_tensor(const void* t, const void** out) {
    *out = t;
    return NULL;
}
static void* element_type(const void* t, int* out) {
    (void)t;
    *out = 1;
    return NULL;
}
static void* dims_count(const void* t, size_t* out) {
    (void)t;
    *out = 2;
    return NULL;
}
/* Writes nothing unless there is room for both dimensions, the number that dims_count reports. The
   shape [1,4] means four floats per input. */
static void* dims(const void* t, int64_t* d, size_t n) {
    (void)t;
    if (n >= 2) {
        d[0] = 1;
        d[1] = 4;
    }
    return NULL;
}
static void* cpu_memory(int a, int m, void** out) {
    (void)a;
    (void)m;
    *out = &g_memory;
    return NULL;
}
/* Neither looks at the data nor keeps it, so a test may pass any values. The result is the same
   static token each time. */
static void* create_tensor(const void* mem, void* data, size_t bytes, const int64_t* shape, size_t rank,
                           int type, void** out) {
    (void)mem;
    (void)data;
    (void)bytes;
    (void)shape;
    (void)rank;
    (void)type;
    if (strcmp(mode(), "sess_tensor_fail") == 0) return make_status("fake tensor refused");
    *out = &g_value;
    return NULL;
}
/* Does not touch the output array, even on success. A caller that cleared it beforehand finds null
   there, which is the case "sess_no_value" stands for. */
static void* run(void* s, const void* ro, const char* const* in_names, const void* const* in, size_t n_in,
                 const char* const* out_names, size_t n_out, void** out) {
    (void)s;
    (void)ro;
    (void)in_names;
    (void)in;
    (void)n_in;
    (void)out_names;
    (void)n_out;
    (void)out;
    if (strcmp(mode(), "sess_run_fail") == 0) return make_status("fake run refused");
    return NULL; /* sess_no_value: the outputs stay empty */
}
static void* create_session_from_array(const void* env, const void* b, size_t n, const void* opts,
                                       void** out) {
    (void)b;
    (void)n;
    /* The model bytes are ignored and the empty path is not read, so any buffer will do. */
    return create_session(env, "", opts, out);
}

/* The real interface is a struct of function pointers, imitated here by slot number. Slots that
   get_api does not fill stay null. */
static void* g_table[400];

/* Null tells the caller that this version is not available, so "only14" lets a test see whether a
   binding that asks for other versions gets down to 14. */
static const void* get_api(uint32_t version) {
    if (strcmp(mode(), "none") == 0) return NULL;
    if (strcmp(mode(), "only14") == 0 && version != 14) return NULL;
    /* The table is shared by all calls and filled again for the current mode. Without clearing it,
       slot 8 from an earlier call would still be set in mode "no_array". */
    memset(g_table, 0, sizeof g_table);
    /* Each number has to be the position of that function in the ONNX Runtime interface. A wrong
       one makes the binding call a function with other parameters. */
    g_table[2] = (void*)&get_error_message;
    g_table[3] = (void*)&create_env;
    g_table[7] = (void*)&create_session;
    if (strcmp(mode(), "no_array") != 0) g_table[8] = (void*)&create_session_from_array;
    g_table[10] = (void*)&create_session_options;
    g_table[92] = (void*)&release_env;
    g_table[93] = (void*)&release_status;
    g_table[100] = (void*)&release_session_options;
    g_table[24] = (void*)&set_intra_op_threads;
    g_table[130] = (void*)&add_config_entry;
    g_table[9] = (void*)&run;
    g_table[30] = (void*)&input_count;
    g_table[31] = (void*)&output_count;
    g_table[33] = (void*)&input_type_info;
    g_table[36] = (void*)&input_name;
    g_table[37] = (void*)&output_name;
    g_table[49] = (void*)&create_tensor;
    g_table[55] = (void*)&cast_to_tensor;
    g_table[56] = (void*)&onnx_type;
    g_table[60] = (void*)&element_type;
    g_table[61] = (void*)&dims_count;
    g_table[62] = (void*)&dims;
    g_table[69] = (void*)&cpu_memory;
    g_table[76] = (void*)&allocator_free;
    g_table[78] = (void*)&get_allocator;
    g_table[94] = (void*)&release_nothing;
    g_table[95] = (void*)&release_nothing;
    g_table[96] = (void*)&release_nothing;
    g_table[98] = (void*)&release_nothing;
    return g_table;
}
static const char* get_version(void) { return "0.0-fake"; }

/* Mirrors the two members of the library's base struct, whose order is fixed: the function that
   grants an interface, then the one that returns the version text. */
static const void* g_base[2] = {(const void*)&get_api, (const void*)&get_version};

/* Not static, because it is the symbol by which ONNX Runtime is entered. In mode "null_base" the
   binding gets no further than this and never reaches get_api. */
const void* OrtGetApiBase(void) {
    if (strcmp(mode(), "null_base") == 0) return NULL;
    return g_base;
}
