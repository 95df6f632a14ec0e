// Vulkan compute renderer of the UV projection.
#include "uv/gpu/VulkanRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <thread>

#if KX2_HAVE_VULKAN
#include <vulkan/vulkan.h>

namespace kx2 {
namespace shaders {
// Compiled SPIR-V for the two compute shaders. The arrays hold 32-bit words, but the matching
// sizes are handed to create_module as byte counts, because Vulkan's codeSize is in bytes.
extern const uint32_t kx_unwrap_spv[];
extern const size_t kx_unwrap_spv_size;
extern const uint32_t kx_rewrap_spv[];
extern const size_t kx_rewrap_spv_size;
}  // namespace shaders
}  // namespace kx2

// Named rather than anonymous: the renderer's Impl, which has external
// linkage, holds members of these types.
namespace vulkan_renderer_parts {

// Flushes after the line so that it is out even if the host process ends abruptly right
// afterwards.
void say(const char* line) {
    std::fprintf(stderr, "[Kadrix] %s\n", line);
    std::fflush(stderr);
}

// One reusable image slot. The width and height are those of the allocation, which may be larger
// than the current job, so jobs work in its top-left corner. A null image means the slot is empty.
// Pixels don't carry over between jobs, since each job starts its layout transitions from
// UNDEFINED.
struct UvPersistentImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    int width = 0;
    int height = 0;
};

// One reusable CPU-visible transfer buffer. host_cached is set only for a readback buffer that got
// cached memory, and it tells read_staging to invalidate the range before reading.
struct UvPersistentStaging {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    bool host_cached = false;
};

// One reusable storage buffer for the shaders. The size is the one asked for, not the possibly
// larger memory requirement, and it is what ensure_buffer compares against.
struct UvPersistentBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
};

// The four handles that make up one compute pipeline. They may be only partly filled when set-up
// stops early; destroy_pipeline skips the null ones.
struct Pipeline {
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// Indexes into Impl::images. The same numbers are the slot arguments of the public image-size and
// image-growing calls, so they can't be renumbered on their own.
enum { kPlateImage = 0, kAtlasImage = 1 };
// Indexes into Impl::staging. Each slot keeps one direction, upload or readback, because the
// buffer's usage flag is fixed when it is created.
enum { kUploadStaging = 0, kReadbackStaging = 1, kCoverageStaging = 2 };
// Indexes into Impl::buffers. The first four values also index the barrier array in rewrap_job,
// which lists depth, coverage, written and owner in this order; changing the values means changing
// that array too.
enum { kDepthBuffer = 0, kCoverageBuffer = 1, kWrittenBuffer = 2, kOwnerBuffer = 3, kAtlasOwnerBuffer = 4 };

// Can't clash with a real index, as Vulkan has at most 32 memory types.
constexpr uint32_t kNoMemoryType = 0xFFFFFFFFu;

// The first discrete GPU; else the first device that is not a CPU
// implementation (a software rasteriser such as lavapipe); else the first.
bool vulkan_cpu_device_allowed() {
    // The variable must be exactly "1"; "true", "01" or an empty value count as not allowed.
    const char* v = std::getenv("KX2_VULKAN_ALLOW_CPU");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Three preferences in falling order. With {CPU, integrated} the first loop finds nothing and the
// second returns 1; with {integrated, discrete} the first loop returns 1; with a lone CPU device
// both loops fail and 0 is returned, which initialize may then refuse. It needs n of at least 1
// for the result to be a valid index.
uint32_t choose_vulkan_device(const VkPhysicalDeviceProperties* props, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (props[i].deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return i;
    for (uint32_t i = 0; i < n; ++i)
        if (props[i].deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return i;
    return 0;
}

}  // namespace vulkan_renderer_parts

using namespace vulkan_renderer_parts;

// All Vulkan state of one renderer. uv_job_mtx is held for a whole job, so the persistent images,
// staging and buffers serve one job at a time. The other locks are taken inside it for shorter
// spans: pool_mtx for the descriptor pool, command_pool_mtx for the map of command pools,
// queue_mtx for submitting and waiting. Where queue_mtx and command_pool_mtx are held together, in
// shutdown, queue_mtx comes first.
struct VulkanRenderer::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    // Filled once in initialize. Until then the type count is 0 and find_memory_type finds
    // nothing, so no buffer or image may be created earlier.
    VkPhysicalDeviceMemoryProperties mem_props{};
    // Device limits that ensure_image checks image sizes against and the jobs check dispatch sizes
    // against.
    VkPhysicalDeviceLimits limits{};
    Pipeline unwrap, rewrap;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // One pool a thread, because Vulkan doesn't let two threads use the same command pool, or
    // record buffers from it, at the same time.
    std::map<std::thread::id, VkCommandPool> command_pools;

    std::mutex queue_mtx, pool_mtx, command_pool_mtx, uv_job_mtx;
    // True only between a complete initialize and either shutdown or a lost device. Jobs test it
    // again once they hold uv_job_mtx.
    std::atomic<bool> ready{false};
    // Stays set once note_result has raised it; from then on teardown leaves out the destroy
    // calls.
    std::atomic<bool> device_lost{false};
    std::string init_failure;
    // Set as soon as a device is chosen, so it can still be read when that device is refused or
    // set-up fails later.
    std::string device_name;
    bool device_is_cpu = false;

    UvPersistentImage images[2];
    UvPersistentStaging staging[3];
    UvPersistentBuffer buffers[5];

    // ---- set-up ----
    bool create_instance();
    bool select_physical_device();
    bool create_logical_device();
    bool create_module(const uint32_t* code, size_t bytes, VkShaderModule& out);
    bool create_set_layout(const VkDescriptorType* types, uint32_t count, VkDescriptorSetLayout& out);
    bool create_pipeline(Pipeline& p, uint32_t push_bytes);
    bool create_descriptor_pool();
    int initialize();
    int shutdown();
    void destroy_pipeline(Pipeline& p);

    // ---- resources ----
    uint32_t find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const;
    int allocate_host_visible_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                     VkDeviceMemory& memory);
    int upload_to_buffer(const void* data, VkDeviceSize size, VkBufferUsageFlags usage,
                         VkBuffer& buffer, VkDeviceMemory& memory);
    int allocate_descriptor_set(VkDescriptorSetLayout layout, VkDescriptorSet& set);
    int create_image(int w, int h, VkFormat format, VkImage& image, VkDeviceMemory& memory);
    int create_image_view(VkImage image, VkFormat format, VkImageView& view);
    void transition(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to);
    VkCommandPool thread_command_pool();
    int begin_commands(VkCommandBuffer& cb, VkCommandPool& pool_out);
    int end_commands(VkCommandBuffer cb, VkCommandPool pool);
    void note_result(VkResult r);

    int ensure_image(int slot, int w, int h);
    int ensure_buffer(int slot, VkDeviceSize size, VkBufferUsageFlags usage);
    int ensure_staging(int slot, VkDeviceSize size, bool readback);
    void destroy_image(UvPersistentImage& s);
    void destroy_staging(UvPersistentStaging& s);
    void destroy_buffer(UvPersistentBuffer& s);
    void destroy_persistent();
    int read_staging(UvPersistentStaging& s, VkDeviceSize bytes, void* dst);

    int unwrap_job(const float* plate, int pw, int ph, float* atlas, int aw, int ah,
                   const std::vector<KadrixGPUVertex>& v, const std::vector<KadrixGPUTriangle>& t,
                   const std::vector<KadrixTriangleUV>& uv);
    int rewrap_job(float* plate, int pw, int ph, const float* atlas, int aw, int ah,
                   const std::vector<KadrixPhongVertex>& v, const std::vector<KadrixGPUTriangle>& t,
                   const std::vector<KadrixTriangleUV>& uv, uint16_t* coverage, uint8_t* written,
                   bool replace);
};

namespace {

// Owns one job's transient buffers and descriptor sets.
class VulkanResourceGuard {
public:
    // Declare it after taking uv_job_mtx: locals are destroyed in reverse order, so the clean-up
    // then runs while the job still holds the lock. It covers every return path of a job, early
    // ones included.
    VulkanResourceGuard(VkDevice device, VkDescriptorPool pool, std::mutex* pool_mtx)
        : device_(device), pool_(pool), pool_mtx_(pool_mtx) {}
    // By the time this runs the GPU must be finished with the resources. The jobs meet that
    // because end_commands waits for the queue to go idle before it returns.
    ~VulkanResourceGuard() {
        if (!sets_.empty()) {
            // Freeing a set changes the pool, which Vulkan requires callers to serialise, so this
            // takes the same mutex as allocate_descriptor_set.
            std::lock_guard<std::mutex> lk(*pool_mtx_);
            for (VkDescriptorSet s : sets_) vkFreeDescriptorSets(device_, pool_, 1, &s);
        }
        for (auto& b : buffers_) {
            vkDestroyBuffer(device_, b.first, nullptr);
            vkFreeMemory(device_, b.second, nullptr);
        }
    }
    // Takes ownership of both handles. Call it only after a successful upload_to_buffer, since a
    // failed one has already released what it made.
    void AddBuffer(VkBuffer b, VkDeviceMemory m) { buffers_.emplace_back(b, m); }
    void AddDescriptorSet(VkDescriptorSet s) {
        if (s != VK_NULL_HANDLE) sets_.push_back(s);
    }

private:
    VkDevice device_;
    VkDescriptorPool pool_;
    std::mutex* pool_mtx_;
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> buffers_;
    std::vector<VkDescriptorSet> sets_;
};

}  // namespace

// Tries twice. The first attempt asks the loader to list portability drivers too, such as a Vulkan
// layer over Metal. Where the extension is unknown that call fails, and the second attempt asks
// for a plain instance.
bool VulkanRenderer::Impl::create_instance() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Kadrix AE Plugin";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "Kadrix";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    app.apiVersion = VK_API_VERSION_1_2;
    const char* ext = "VK_KHR_portability_enumeration";
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = &ext;
    // This flag is valid only together with the extension above, so the second attempt clears
    // both. Writing it as a number also lets the code build against headers that lack the name.
    ci.flags = 0x00000001;  // VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR
    if (vkCreateInstance(&ci, nullptr, &instance) == VK_SUCCESS) return true;
    // The handle has no defined value after a failed create, and the destructor tests it, so it is
    // put back to null.
    instance = VK_NULL_HANDLE;
    ci.enabledExtensionCount = 0;
    ci.ppEnabledExtensionNames = nullptr;
    ci.flags = 0;
    if (vkCreateInstance(&ci, nullptr, &instance) == VK_SUCCESS) return true;
    instance = VK_NULL_HANDLE;
    return false;
}

// Uses the usual count-then-fill pair of calls, then leaves the ranking to choose_vulkan_device.
// No devices at all is a failure.
bool VulkanRenderer::Impl::select_physical_device() {
    uint32_t n = 0;
    if (vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return false;
    std::vector<VkPhysicalDevice> devs(n);
    VkResult r = vkEnumeratePhysicalDevices(instance, &n, devs.data());
    // VK_INCOMPLETE means more devices appeared between the two calls. The entries already
    // returned are still valid, so it counts as success. n now holds the number really filled in,
    // which may be smaller than before.
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) return false;
    std::vector<VkPhysicalDeviceProperties> props(n);
    for (uint32_t i = 0; i < n; ++i) vkGetPhysicalDeviceProperties(devs[i], &props[i]);
    const uint32_t chosen = choose_vulkan_device(props.data(), n);
    physical = devs[chosen];
    device_name = props[chosen].deviceName;
    device_is_cpu = props[chosen].deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (props[chosen].deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) say("Using discrete GPU");
    return true;
}

// Opens the device with a single queue from the first family that supports compute. Compute
// families can also do transfers, so the same queue handles the copies and clears of a job.
bool VulkanRenderer::Impl::create_logical_device() {
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> q(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &nq, q.data());
    bool found = false;
    for (uint32_t i = 0; i < nq; ++i)
        if (q[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            queue_family = i;
            found = true;
            break;
        }
    if (!found) return false;
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = queue_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    // Vulkan requires VK_KHR_portability_subset to be enabled on a device that lists it, and
    // rejects it on one that doesn't, hence the search before the device is created.
    uint32_t ne = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &ne, nullptr);
    std::vector<VkExtensionProperties> exts(ne);
    if (ne) vkEnumerateDeviceExtensionProperties(physical, nullptr, &ne, exts.data());
    const char* portability = "VK_KHR_portability_subset";
    bool has_portability = false;
    for (const auto& e : exts)
        if (std::strcmp(e.extensionName, portability) == 0) has_portability = true;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = has_portability ? 1 : 0;
    di.ppEnabledExtensionNames = has_portability ? &portability : nullptr;
    if (vkCreateDevice(physical, &di, nullptr, &device) != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return false;
    }
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    return true;
}

// bytes is a byte count, not a count of 32-bit words.
bool VulkanRenderer::Impl::create_module(const uint32_t* code, size_t bytes, VkShaderModule& out) {
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = bytes;
    ci.pCode = code;
    return vkCreateShaderModule(device, &ci, nullptr, &out) == VK_SUCCESS;
}

// Binding i gets types[i], so the order of the array is the binding numbering. The same order must
// hold in the shader and in the descriptor writes of the job.
bool VulkanRenderer::Impl::create_set_layout(const VkDescriptorType* types, uint32_t count,
                                             VkDescriptorSetLayout& out) {
    std::vector<VkDescriptorSetLayoutBinding> b(count);
    for (uint32_t i = 0; i < count; ++i) {
        b[i] = {};
        b[i].binding = i;
        b[i].descriptorType = types[i];
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = count;
    ci.pBindings = b.data();
    return vkCreateDescriptorSetLayout(device, &ci, nullptr, &out) == VK_SUCCESS;
}

// Needs p.module and p.set_layout to be filled already. If it fails, whatever it made stays in p
// for destroy_pipeline to release.
bool VulkanRenderer::Impl::create_pipeline(Pipeline& p, uint32_t push_bytes) {
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &p.set_layout;
    // A push-constant range of size 0 is invalid, so with push_bytes of 0 no range is passed at
    // all.
    li.pushConstantRangeCount = push_bytes ? 1 : 0;
    li.pPushConstantRanges = push_bytes ? &range : nullptr;
    if (vkCreatePipelineLayout(device, &li, nullptr, &p.layout) != VK_SUCCESS) return false;
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = p.module;
    ci.stage.pName = "main";
    ci.layout = p.layout;
    return vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline) == VK_SUCCESS;
}

// An unwrap set takes 2 images, 4 storage buffers and 1 uniform buffer; a rewrap set takes 2, 7
// and 1. The 20 images and 70 storage buffers therefore cover ten rewrap sets alive at once, while
// a job uses just one.
bool VulkanRenderer::Impl::create_descriptor_pool() {
    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 20},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 70},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 20}};
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag the sets couldn't be freed one by one, which VulkanResourceGuard does at
    // the end of each job.
    ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    ci.maxSets = 30;
    ci.poolSizeCount = 3;
    ci.pPoolSizes = sizes;
    return vkCreateDescriptorPool(device, &ci, nullptr, &pool) == VK_SUCCESS;
}

// Builds everything in dependency order: instance, device choice, logical device, limits, shaders,
// layouts, pipelines, descriptor pool. It stops at the first failure and records the reason;
// objects made up to then stay in place for the destructor. Calling it on a ready renderer does
// nothing and returns 0.
int VulkanRenderer::Impl::initialize() {
    if (ready.load()) return 0;
    // Returns the status as well as storing the text, so that each failing step is a single return
    // statement.
    auto fail = [this](const std::string& why) {
        init_failure = why;
        return 1;
    };
    if (!create_instance()) return fail("no Vulkan instance (loader or driver missing)");
    if (!select_physical_device()) return fail("no Vulkan device");
    // A CPU implementation runs the compute shaders far slower than the
    // CPU kernels do; it is used only when asked for (tests of the Vulkan code).
    if (device_is_cpu && !vulkan_cpu_device_allowed())
        return fail("the Vulkan device is a CPU device (" + device_name + ") - using the CPU kernels");
    if (!create_logical_device()) return fail("no Vulkan device with a compute queue");
    // Must come before the first ensure_image or ensure_buffer, which look up memory types here.
    vkGetPhysicalDeviceMemoryProperties(physical, &mem_props);
    {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(physical, &props);
        limits = props.limits;
    }
    if (!create_module(kx2::shaders::kx_unwrap_spv, kx2::shaders::kx_unwrap_spv_size, unwrap.module) ||
        !create_module(kx2::shaders::kx_rewrap_spv, kx2::shaders::kx_rewrap_spv_size, rewrap.module))
        return fail("the UV projection shaders were refused");
    const VkDescriptorType SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, SB = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                           UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // Listed by binding number. Unwrap: plate and atlas images, vertices, triangles, uniform
    // block, triangle UVs, texel owners. The writes in unwrap_job follow the same order.
    const VkDescriptorType unwrap_types[7] = {SI, SI, SB, SB, UB, SB, SB};
    // Also by binding number: plate image, vertices, triangles, uniform block, depth, triangle
    // UVs, atlas image, coverage, written, owners. The atlas is binding 6 here but 1 in the unwrap
    // layout.
    const VkDescriptorType rewrap_types[10] = {SI, SB, SB, UB, SB, SB, SI, SB, SB, SB};
    // The tests run left to right, so both set layouts exist before a pipeline uses them. The push
    // sizes match what the jobs send: 4 bytes for the pass number alone, 8 for the pass number and
    // the replace flag.
    if (!create_set_layout(unwrap_types, 7, unwrap.set_layout) ||
        !create_set_layout(rewrap_types, 10, rewrap.set_layout) || !create_pipeline(unwrap, 4) ||
        !create_pipeline(rewrap, 8))
        return fail("the UV projection pipelines could not be built");
    if (!create_descriptor_pool()) return fail("no descriptor pool");
    init_failure.clear();
    // Comes last, because other threads take ready as the sign that every handle above is usable.
    ready.exchange(true);
    say("Vulkan renderer initialized");
    return 0;
}

// Resetting p at the end makes a second call harmless. A pipeline that was never built is also
// fine, as each null handle is skipped.
void VulkanRenderer::Impl::destroy_pipeline(Pipeline& p) {
    if (p.pipeline) vkDestroyPipeline(device, p.pipeline, nullptr);
    if (p.layout) vkDestroyPipelineLayout(device, p.layout, nullptr);
    if (p.set_layout) vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
    if (p.module) vkDestroyShaderModule(device, p.module, nullptr);
    p = Pipeline{};
}

// Does nothing on a renderer that isn't ready, including one whose start failed part-way; the
// destructor releases that one. Clearing ready first turns new jobs away, and taking queue_mtx
// waits for a submission under way to finish.
int VulkanRenderer::Impl::shutdown() {
    if (!ready.load()) return 0;
    ready.exchange(false);
    std::lock_guard<std::mutex> lk(queue_mtx);
    // Objects may not be destroyed while the GPU still uses them.
    if (device && !device_lost.load()) vkDeviceWaitIdle(device);
    if (device_lost.load()) {
        // Destroy calls on a lost device may hang or crash some drivers.
        instance = VK_NULL_HANDLE;
        device = VK_NULL_HANDLE;
        // The handles are only forgotten here. Together with the null device this leaves nothing
        // for later clean-up to pass to the driver.
        for (auto& s : images) s = UvPersistentImage{};
        for (auto& s : staging) s = UvPersistentStaging{};
        for (auto& s : buffers) s = UvPersistentBuffer{};
        {
            std::lock_guard<std::mutex> cl(command_pool_mtx);
            command_pools.clear();
        }
        say("Vulkan shutdown after device lost (skipped destroy calls)");
        return 0;
    }
    // Everything created from the device has to go before the device, and the device before the
    // instance.
    destroy_pipeline(unwrap);
    destroy_pipeline(rewrap);
    destroy_persistent();
    // Destroying the pool also frees any descriptor set still allocated from it.
    if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> cl(command_pool_mtx);
        // Destroying a command pool frees its command buffers as well.
        for (auto& kv : command_pools) vkDestroyCommandPool(device, kv.second, nullptr);
        command_pools.clear();
    }
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
    device = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
    say("Vulkan renderer shut down");
    return 0;
}

// Returns the lowest type that the resource allows and that has all the wanted flags. With
// type_bits 0b1010 only types 1 and 3 are looked at; if type 1 lacks one of the flags and type 3
// has them all, the result is 3. Extra flags on a type don't rule it out.
uint32_t VulkanRenderer::Impl::find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
    for (uint32_t i = 0; i < mem_props.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (mem_props.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    return kNoMemoryType;
}

namespace {

// A buffer with memory of the first acceptable kind bound at offset 0;
// *chosen tells which entry of `kinds` served.
int make_buffer(VkDevice device, const VulkanRenderer::Impl& r, VkDeviceSize size,
                VkBufferUsageFlags usage, const std::vector<VkMemoryPropertyFlags>& kinds,
                VkBuffer& buffer, VkDeviceMemory& memory, size_t* chosen) {
    // Both outputs are null again on every failing path, so a caller never has to release anything
    // after a nonzero status.
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &bi, nullptr, &buffer) != VK_SUCCESS) {
        buffer = VK_NULL_HANDLE;
        return 2;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    // The kinds are tried in order of preference, and a failed allocation or bind moves on to the
    // next one. With {device-local, coherent}, full GPU memory makes the buffer fall back to host
    // memory instead of failing the job.
    for (size_t k = 0; k < kinds.size(); ++k) {
        const uint32_t type = r.find_memory_type(req.memoryTypeBits, kinds[k]);
        if (type == kNoMemoryType) continue;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // Uses the driver's figure, which can be larger than the requested size because of
        // alignment.
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type;
        if (vkAllocateMemory(device, &ai, nullptr, &memory) != VK_SUCCESS) {
            memory = VK_NULL_HANDLE;
            continue;
        }
        if (vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS) {
            vkFreeMemory(device, memory, nullptr);
            memory = VK_NULL_HANDLE;
            continue;
        }
        // Lets ensure_staging find out whether it got its first choice, cached memory.
        if (chosen) *chosen = k;
        return 0;
    }
    vkDestroyBuffer(device, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    return 2;
}

// Coherent memory needs no explicit flush, which is why the upload paths simply copy and unmap
// before submitting.
constexpr VkMemoryPropertyFlags kCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Cached memory makes CPU reads fast but isn't necessarily coherent, so read_staging has to
// invalidate it first.
constexpr VkMemoryPropertyFlags kCached =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

}  // namespace

int VulkanRenderer::Impl::allocate_host_visible_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                       VkBuffer& buffer, VkDeviceMemory& memory) {
    // Vulkan doesn't allow buffers of size 0, so an empty request is reported as an invalid
    // argument, not as a lack of resources.
    if (size == 0) return 1;
    return make_buffer(device, *this, size, usage, {kCoherent}, buffer, memory, nullptr);
}

// Creates a buffer for one job and fills it. The caller owns the buffer and memory only when 0 is
// returned; if mapping fails both are released here.
int VulkanRenderer::Impl::upload_to_buffer(const void* data, VkDeviceSize size,
                                           VkBufferUsageFlags usage, VkBuffer& buffer,
                                           VkDeviceMemory& memory) {
    const int st = allocate_host_visible_buffer(size, usage, buffer, memory);
    if (st != 0) return st;
    void* p = nullptr;
    if (vkMapMemory(device, memory, 0, size, 0, &p) != VK_SUCCESS || !p) {
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, memory, nullptr);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return 2;
    }
    std::memcpy(p, data, static_cast<size_t>(size));
    vkUnmapMemory(device, memory);
    return 0;
}

// Returns 2 with a null set when the pool is exhausted. The lock is the one the guard takes for
// freeing, so allocating and freeing never overlap.
int VulkanRenderer::Impl::allocate_descriptor_set(VkDescriptorSetLayout layout, VkDescriptorSet& set) {
    std::lock_guard<std::mutex> lk(pool_mtx);
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    if (vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) {
        set = VK_NULL_HANDLE;
        return 2;
    }
    return 0;
}

// Makes a device-local 2D image with one mip level and one layer. On failure both outputs are null
// and nothing is left allocated.
int VulkanRenderer::Impl::create_image(int w, int h, VkFormat format, VkImage& image,
                                       VkDeviceMemory& memory) {
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination serves the uploads and clears, storage the shaders, and transfer source
    // the copy back to the CPU.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &ci, nullptr, &image) != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        return 2;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    const uint32_t type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    // The type is tested first, so vkAllocateMemory is never called with an invalid type index.
    if (type == kNoMemoryType || vkAllocateMemory(device, &ai, nullptr, &memory) != VK_SUCCESS) {
        vkDestroyImage(device, image, nullptr);
        image = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return 2;
    }
    if (vkBindImageMemory(device, image, memory, 0) != VK_SUCCESS) {
        vkDestroyImage(device, image, nullptr);
        vkFreeMemory(device, memory, nullptr);
        image = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return 2;
    }
    return 0;
}

// Reports 1 on failure where create_image reports 2, and ensure_image passes that difference on.
// The image stays with the caller, who must destroy it if no view could be made.
int VulkanRenderer::Impl::create_image_view(VkImage image, VkFormat format, VkImageView& view) {
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.image = image;
    ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    ci.format = format;
    ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &ci, nullptr, &view) != VK_SUCCESS) {
        view = VK_NULL_HANDLE;
        return 1;
    }
    return 0;
}

// Records a layout change together with the memory dependency it needs. The three named pairs are
// the ones the jobs use: prepare for upload or clear, hand over to the shaders, and prepare for
// readback. A new pair works through the general branch but waits on all commands.
void VulkanRenderer::Impl::transition(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                                      VkImageLayout to) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkPipelineStageFlags src, dst;
    if (from == VK_IMAGE_LAYOUT_UNDEFINED && to == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
        // There is nothing to wait for: the old contents are discarded, and the previous job left
        // the queue idle.
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        src = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        dst = VK_PIPELINE_STAGE_TRANSFER_BIT;
    } else if (from == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL && to == VK_IMAGE_LAYOUT_GENERAL) {
        // Makes the finished upload or clear visible to the compute stage before a shader reads or
        // writes the image.
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        src = VK_PIPELINE_STAGE_TRANSFER_BIT;
        dst = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    } else if (from == VK_IMAGE_LAYOUT_GENERAL && to == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL) {
        // Waits for the shader writes, so that the copy to the staging buffer sees the final
        // pixels.
        b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        src = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        dst = VK_PIPELINE_STAGE_TRANSFER_BIT;
    } else {
        // Fallback for other layout pairs: slower, as it holds all later commands until all
        // earlier ones are done.
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        src = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        dst = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    }
    vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Looks up the calling thread's pool and creates it on first use. A failed creation isn't stored,
// so the next call from that thread tries again.
VkCommandPool VulkanRenderer::Impl::thread_command_pool() {
    std::lock_guard<std::mutex> lk(command_pool_mtx);
    const auto id = std::this_thread::get_id();
    auto it = command_pools.find(id);
    if (it != command_pools.end()) return it->second;
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets a single command buffer be reset without resetting the whole pool.
    ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = queue_family;
    VkCommandPool p = VK_NULL_HANDLE;
    if (vkCreateCommandPool(device, &ci, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
    command_pools[id] = p;
    return p;
}

// On success the caller holds a recording command buffer and must either hand it to end_commands
// or free it, as rewrap_job does when it gives up early. After a failure there is nothing to free.
int VulkanRenderer::Impl::begin_commands(VkCommandBuffer& cb, VkCommandPool& pool_out) {
    pool_out = thread_command_pool();
    if (!pool_out) return 1;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_out;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &ai, &cb) != VK_SUCCESS) return 1;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) {
        vkFreeCommandBuffers(device, pool_out, 1, &cb);
        return 1;
    }
    return 0;
}

// Only a lost device changes the state; other errors fail the current job and leave the renderer
// ready for the next one.
void VulkanRenderer::Impl::note_result(VkResult r) {
    if (r == VK_ERROR_DEVICE_LOST) {
        device_lost.exchange(true);
        ready.exchange(false);
    }
}

// Ends recording, submits, and blocks until the GPU is done. A return of 0 therefore means the
// readback buffers are filled and the job's temporary buffers may be destroyed. The command buffer
// is freed on every path, so the caller must not touch it again.
int VulkanRenderer::Impl::end_commands(VkCommandBuffer cb, VkCommandPool cpool) {
    if (device_lost.load()) {
        vkFreeCommandBuffers(device, cpool, 1, &cb);
        return 1;
    }
    VkResult r = vkEndCommandBuffer(cb);
    if (r != VK_SUCCESS) {
        note_result(r);
        vkFreeCommandBuffers(device, cpool, 1, &cb);
        return 1;
    }
    // Vulkan requires access to a queue to be serialised, and that covers both the submit and the
    // wait.
    std::unique_lock<std::mutex> lk(queue_mtx);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // No fence is needed, since the wait for the idle queue below does its job.
    r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        note_result(r);
        vkFreeCommandBuffers(device, cpool, 1, &cb);
        return 1;
    }
    r = vkQueueWaitIdle(queue);
    // The device can also be lost during the wait, after a submit that succeeded.
    note_result(r);
    lk.unlock();
    vkFreeCommandBuffers(device, cpool, 1, &cb);
    return r == VK_SUCCESS ? 0 : 1;
}

// The view goes before its image, and the image before the memory bound to it. With no device the
// slot is only reset.
void VulkanRenderer::Impl::destroy_image(UvPersistentImage& s) {
    if (device) {
        if (s.view) vkDestroyImageView(device, s.view, nullptr);
        if (s.image) vkDestroyImage(device, s.image, nullptr);
        if (s.memory) vkFreeMemory(device, s.memory, nullptr);
    }
    s = UvPersistentImage{};
}

void VulkanRenderer::Impl::destroy_staging(UvPersistentStaging& s) {
    if (device) {
        if (s.buffer) vkDestroyBuffer(device, s.buffer, nullptr);
        if (s.memory) vkFreeMemory(device, s.memory, nullptr);
    }
    s = UvPersistentStaging{};
}

void VulkanRenderer::Impl::destroy_buffer(UvPersistentBuffer& s) {
    if (device) {
        if (s.buffer) vkDestroyBuffer(device, s.buffer, nullptr);
        if (s.memory) vkFreeMemory(device, s.memory, nullptr);
    }
    s = UvPersistentBuffer{};
}

// The device must be idle here; shutdown waits for that before calling.
void VulkanRenderer::Impl::destroy_persistent() {
    for (auto& s : images) destroy_image(s);
    for (auto& s : staging) destroy_staging(s);
    for (auto& s : buffers) destroy_buffer(s);
}

// Makes the slot at least w x h and keeps it if it already fits. Each dimension only grows: a 1920
// x 1080 slot asked for 1280 x 2000 becomes 1920 x 2000, so alternating between the two sizes
// doesn't reallocate every time. Call it with uv_job_mtx held.
int VulkanRenderer::Impl::ensure_image(int slot, int w, int h) {
    if (w <= 0 || h <= 0 || slot < 0 || slot > 1) return 1;
    UvPersistentImage& s = images[slot];
    if (s.image && s.width >= w && s.height >= h) return 0;
    const bool had = s.image != VK_NULL_HANDLE;
    const int nw = had ? std::max(w, s.width) : w, nh = had ? std::max(h, s.height) : h;
    // Sizes beyond what the device can hold are refused here: creating such
    // an image is not an error Vulkan reports, it is undefined.
    if (static_cast<uint32_t>(nw) > limits.maxImageDimension2D ||
        static_cast<uint32_t>(nh) > limits.maxImageDimension2D)
        return 2;
    // The old image is released before the new one is made, which keeps peak memory down. If the
    // new one then fails the slot is empty, and the next call starts from the requested size
    // alone.
    destroy_image(s);
    const VkFormat f = VK_FORMAT_R32G32B32A32_SFLOAT;
    const int st = create_image(nw, nh, f, s.image, s.memory);
    if (st != 0) {
        s = UvPersistentImage{};
        return st;
    }
    if (create_image_view(s.image, f, s.view) != 0) {
        destroy_image(s);
        return 1;
    }
    // Recorded only once the image and view both exist, so a slot never claims a size it doesn't
    // have.
    s.width = nw;
    s.height = nh;
    return 0;
}

// Grows a storage buffer, preferring device-local memory and accepting host memory. The contents
// are lost when it grows. A buffer that is large enough is reused whatever usage is passed, so
// each slot must be asked for with the same usage flags every time.
int VulkanRenderer::Impl::ensure_buffer(int slot, VkDeviceSize size, VkBufferUsageFlags usage) {
    if (size == 0) return 1;
    UvPersistentBuffer& s = buffers[slot];
    if (s.buffer && s.size >= size) return 0;
    destroy_buffer(s);
    const int st = make_buffer(device, *this, size, usage,
                               {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, kCoherent}, s.buffer, s.memory, nullptr);
    if (st != 0) {
        s = UvPersistentBuffer{};
        return 2;
    }
    s.size = size;
    return 0;
}

// Grows a staging buffer. Readback tries cached memory first and then coherent; upload takes
// coherent only. A readback slot that isn't cached doesn't count as fitting, so it is rebuilt and
// the cached kind is tried again.
int VulkanRenderer::Impl::ensure_staging(int slot, VkDeviceSize size, bool readback) {
    if (size == 0) return 1;
    UvPersistentStaging& s = staging[slot];
    if (s.buffer && s.size >= size && (!readback || s.host_cached)) return 0;
    destroy_staging(s);
    size_t chosen = 0;
    const int st = readback
                       ? make_buffer(device, *this, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     {kCached, kCoherent}, s.buffer, s.memory, &chosen)
                       : make_buffer(device, *this, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, {kCoherent},
                                     s.buffer, s.memory, &chosen);
    if (st != 0) {
        s = UvPersistentStaging{};
        return 2;
    }
    s.size = size;
    // chosen is also 0 for an upload buffer, whose only kind is coherent, so readback has to be
    // tested as well.
    s.host_cached = readback && chosen == 0;
    return 0;
}

// Copies a finished readback into CPU memory. It is meaningful only after end_commands returned 0.
// If mapping fails, dst is left untouched.
int VulkanRenderer::Impl::read_staging(UvPersistentStaging& s, VkDeviceSize bytes, void* dst) {
    void* p = nullptr;
    if (vkMapMemory(device, s.memory, 0, bytes, 0, &p) != VK_SUCCESS || !p) return 2;
    // Without this the CPU could read stale cache lines instead of what the GPU wrote.
    if (s.host_cached) {
        VkMappedMemoryRange r{};
        r.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        r.memory = s.memory;
        r.offset = 0;
        r.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(device, 1, &r);
    }
    std::memcpy(dst, p, static_cast<size_t>(bytes));
    vkUnmapMemory(device, s.memory);
    return 0;
}

namespace {

// Describes a copy between a tightly packed buffer and the top-left w x h of an image. The row
// length and image height left at 0 mean that rows follow each other without gaps, even when the
// persistent image is wider than the job.
VkBufferImageCopy image_region(int w, int h, VkDeviceSize offset) {
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    return c;
}

// Five 32-bit integers, 20 bytes: plate width and height, atlas width and height, triangle count.
// The job's sizes are passed explicitly because the images and buffers bound to the shaders may be
// larger than the job. The field order is part of the shader interface.
struct UniformBlock {
    int32_t w0, h0, w1, h1, count;
};

// The layout named here has to be the one the image is in at dispatch, so both jobs move their
// images to GENERAL first.
VkDescriptorImageInfo image_info(VkImageView v) {
    VkDescriptorImageInfo i{};
    i.imageView = v;
    i.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    return i;
}

// Binds the whole buffer, which for a persistent slot can reach past the part this job uses.
VkDescriptorBufferInfo buffer_info(VkBuffer b) { return VkDescriptorBufferInfo{b, 0, VK_WHOLE_SIZE}; }

// Pass an image info or a buffer info to match the type, and null for the other. Only the pointer
// is stored, so the info must stay alive until vkUpdateDescriptorSets; the jobs keep them in named
// locals for that reason.
VkWriteDescriptorSet write_for(VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                               const VkDescriptorImageInfo* ii, const VkDescriptorBufferInfo* bi) {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = ii;
    w.pBufferInfo = bi;
    return w;
}

}  // namespace

// Copies the plate through staging into its image, clears the atlas image, runs the unwrap shader
// twice over all triangles, and copies the atlas back. Resources are secured before recording
// starts, so a shortage returns early with no command buffer to undo. The caller's atlas is
// written only in the last step, and so stays as it was on failure.
int VulkanRenderer::Impl::unwrap_job(const float* plate, int pw, int ph, float* atlas, int aw, int ah,
                                     const std::vector<KadrixGPUVertex>& v,
                                     const std::vector<KadrixGPUTriangle>& t,
                                     const std::vector<KadrixTriangleUV>& uv) {
    std::lock_guard<std::mutex> job(uv_job_mtx);
    // Tested again under the lock: while this call waited, the job before it may have lost the
    // device.
    if (!ready.load()) return 1;
    // One work group takes 256 triangles, rounded up: 600 triangles give (600 + 255) / 256 = 3
    // groups. The 64-bit value is compared with the device limit before it is narrowed.
    const uint64_t unwrap_groups64 = (static_cast<uint64_t>(t.size()) + 255) / 256;
    if (unwrap_groups64 > limits.maxComputeWorkGroupCount[0]) return 1;
    const uint32_t unwrap_groups = static_cast<uint32_t>(unwrap_groups64);
    VulkanResourceGuard guard(device, pool, &pool_mtx);
    // 16 bytes a pixel for four floats. Widening before the multiplication avoids int overflow; a
    // 1920 x 1080 plate comes to 33,177,600 bytes.
    const VkDeviceSize plate_bytes = static_cast<VkDeviceSize>(pw) * ph * 16;
    const VkDeviceSize atlas_bytes = static_cast<VkDeviceSize>(aw) * ah * 16;
    int st;
    if ((st = ensure_image(kPlateImage, pw, ph)) != 0) return st;
    if ((st = ensure_image(kAtlasImage, aw, ah)) != 0) return st;
    if ((st = ensure_staging(kUploadStaging, plate_bytes, false)) != 0) return st;
    if ((st = ensure_staging(kReadbackStaging, atlas_bytes, true)) != 0) return st;
    // One 32-bit owner entry for each atlas texel of this job.
    const VkDeviceSize owner_bytes = static_cast<VkDeviceSize>(aw) * ah * 4;
    if ((st = ensure_buffer(kAtlasOwnerBuffer, owner_bytes,
                            VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) != 0)
        return st;
    {
        void* p = nullptr;
        UvPersistentStaging& up = staging[kUploadStaging];
        if (vkMapMemory(device, up.memory, 0, plate_bytes, 0, &p) != VK_SUCCESS || !p) return 2;
        std::memcpy(p, plate, static_cast<size_t>(plate_bytes));
        vkUnmapMemory(device, up.memory);
    }
    VkBuffer vb, tb, ub, uvb;
    VkDeviceMemory vm, tm, um, uvm;
    if ((st = upload_to_buffer(v.data(), v.size() * sizeof(v[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vb, vm)) != 0) return st;
    // Each buffer goes to the guard as soon as it exists, so a failure in the next upload still
    // releases it.
    guard.AddBuffer(vb, vm);
    if ((st = upload_to_buffer(t.data(), t.size() * sizeof(t[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, tb, tm)) != 0) return st;
    guard.AddBuffer(tb, tm);
    if ((st = upload_to_buffer(uv.data(), uv.size() * sizeof(uv[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, uvb, uvm)) != 0) return st;
    guard.AddBuffer(uvb, uvm);
    const UniformBlock ublock{pw, ph, aw, ah, static_cast<int32_t>(t.size())};
    if ((st = upload_to_buffer(&ublock, sizeof(ublock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, ub, um)) != 0) return st;
    guard.AddBuffer(ub, um);

    VkDescriptorSet set = VK_NULL_HANDLE;
    if ((st = allocate_descriptor_set(unwrap.set_layout, set)) != 0) return st;
    guard.AddDescriptorSet(set);
    // Views and buffers are fetched only after all the ensure calls, as growing a slot replaces
    // its handles.
    const VkDescriptorImageInfo i0 = image_info(images[kPlateImage].view), i1 = image_info(images[kAtlasImage].view);
    const VkDescriptorBufferInfo b2 = buffer_info(vb), b3 = buffer_info(tb), b4 = buffer_info(ub), b5 = buffer_info(uvb),
                                 b6 = buffer_info(buffers[kAtlasOwnerBuffer].buffer);
    const VkWriteDescriptorSet writes[7] = {
        write_for(set, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &i0, nullptr),
        write_for(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &i1, nullptr),
        write_for(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &b2),
        write_for(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &b3),
        write_for(set, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &b4),
        write_for(set, 5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &b5),
        write_for(set, 6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &b6)};
    vkUpdateDescriptorSets(device, 7, writes, 0, nullptr);

    VkCommandBuffer cb;
    VkCommandPool cpool;
    if (begin_commands(cb, cpool) != 0) return 1;
    VkImage pimg = images[kPlateImage].image, aimg = images[kAtlasImage].image;
    // Starting from UNDEFINED discards the old pixels, which is fine because the upload overwrites
    // the area in use.
    transition(cb, pimg, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy pr = image_region(pw, ph, 0);
    vkCmdCopyBufferToImage(cb, staging[kUploadStaging].buffer, pimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &pr);
    transition(cb, pimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    transition(cb, aimg, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The image still belongs to the previous job's contents; clearing makes texels that no
    // triangle covers read back as zero in all four channels.
    vkCmdClearColorImage(cb, aimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    transition(cb, aimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    VkBuffer owners = buffers[kAtlasOwnerBuffer].buffer;
    // The owner buffer is reused between jobs too, so last time's entries must be wiped before the
    // first pass.
    vkCmdFillBuffer(cb, owners, 0, owner_bytes, 0u);
    // The transitions cover only images. This barrier makes the fill visible to the shader, and
    // the structure is reused below between the passes.
    VkBufferMemoryBarrier ob{};
    ob.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    ob.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ob.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    ob.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ob.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ob.buffer = owners;
    ob.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
                         1, &ob, 0, nullptr);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, unwrap.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, unwrap.layout, 0, 1, &set, 0, nullptr);
    // The owner of each texel first, then the colour it draws.
    for (const int32_t pass : {0, 1}) {
        // The second pass reads the owners the first one wrote. Without this barrier the two
        // dispatches could overlap and colours would be chosen from unfinished owners.
        if (pass == 1) {
            ob.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            ob.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                 0, nullptr, 1, &ob, 0, nullptr);
        }
        // The pass number is the only thing that differs between the two dispatches; pipeline,
        // bindings and group count are the same.
        vkCmdPushConstants(cb, unwrap.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &pass);
        vkCmdDispatch(cb, unwrap_groups, 1, 1);
    }
    transition(cb, aimg, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy ar = image_region(aw, ah, 0);
    vkCmdCopyImageToBuffer(cb, aimg, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging[kReadbackStaging].buffer, 1, &ar);
    if (end_commands(cb, cpool) != 0) return 1;
    return read_staging(staging[kReadbackStaging], atlas_bytes, atlas);
}

// Uploads the atlas, and the plate when compositing, then runs the shader three times over the
// triangles: depth, owner, colour. The plate image is read back over the caller's plate, followed
// by the coverage and written values if either was asked for.
int VulkanRenderer::Impl::rewrap_job(float* plate, int pw, int ph, const float* atlas, int aw, int ah,
                                     const std::vector<KadrixPhongVertex>& v,
                                     const std::vector<KadrixGPUTriangle>& t,
                                     const std::vector<KadrixTriangleUV>& uv, uint16_t* coverage,
                                     uint8_t* written, bool replace) {
    std::lock_guard<std::mutex> job(uv_job_mtx);
    if (!ready.load()) return 1;
    VulkanResourceGuard guard(device, pool, &pool_mtx);
    const VkDeviceSize n = static_cast<VkDeviceSize>(pw) * ph;
    const VkDeviceSize atlas_bytes = static_cast<VkDeviceSize>(aw) * ah * 16;
    const bool composite = !replace;
    const bool want_out = coverage || written;
    // Both uploads share one staging buffer. When compositing, the plate lies at 0 and the atlas
    // behind it: a 100 x 50 plate has n = 5000, so the atlas starts at byte 80,000. With replace
    // no plate is uploaded and the atlas starts at 0.
    const VkDeviceSize plate_off = composite ? n * 16 : 0;
    int st;
    if ((st = ensure_image(kPlateImage, pw, ph)) != 0) return st;
    if ((st = ensure_image(kAtlasImage, aw, ah)) != 0) return st;
    if ((st = ensure_staging(kUploadStaging, atlas_bytes + plate_off, false)) != 0) return st;
    if ((st = ensure_staging(kReadbackStaging, n * 16, true)) != 0) return st;
    if ((st = ensure_buffer(kDepthBuffer, n * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) != 0) return st;
    const VkBufferUsageFlags rw = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Coverage and written are bound by the shader's layout, so they are needed even when the
    // caller wants neither back.
    if ((st = ensure_buffer(kCoverageBuffer, n * 4, rw)) != 0) return st;
    if ((st = ensure_buffer(kWrittenBuffer, n * 4, rw)) != 0) return st;
    if ((st = ensure_buffer(kOwnerBuffer, n * 4, rw)) != 0) return st;
    // Room for two arrays of n 32-bit words, coverage first and written after it.
    if (want_out && (st = ensure_staging(kCoverageStaging, n * 8, true)) != 0) return st;
    {
        void* p = nullptr;
        UvPersistentStaging& up = staging[kUploadStaging];
        if (vkMapMemory(device, up.memory, 0, atlas_bytes + plate_off, 0, &p) != VK_SUCCESS || !p) return 2;
        if (composite) std::memcpy(p, plate, static_cast<size_t>(n * 16));
        std::memcpy(static_cast<char*>(p) + plate_off, atlas, static_cast<size_t>(atlas_bytes));
        vkUnmapMemory(device, up.memory);
    }
    VkBuffer vb, tb, ub, uvb;
    VkDeviceMemory vm, tm, um, uvm;
    if ((st = upload_to_buffer(v.data(), v.size() * sizeof(v[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vb, vm)) != 0) return st;
    guard.AddBuffer(vb, vm);
    if ((st = upload_to_buffer(t.data(), t.size() * sizeof(t[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, tb, tm)) != 0) return st;
    guard.AddBuffer(tb, tm);
    if ((st = upload_to_buffer(uv.data(), uv.size() * sizeof(uv[0]), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, uvb, uvm)) != 0) return st;
    guard.AddBuffer(uvb, uvm);
    const UniformBlock ublock{pw, ph, aw, ah, static_cast<int32_t>(t.size())};
    if ((st = upload_to_buffer(&ublock, sizeof(ublock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, ub, um)) != 0) return st;
    guard.AddBuffer(ub, um);

    VkDescriptorSet set = VK_NULL_HANDLE;
    if ((st = allocate_descriptor_set(rewrap.set_layout, set)) != 0) return st;
    guard.AddDescriptorSet(set);
    // Locals are numbered after their binding, so i6 is the atlas at binding 6 and b9 the owners
    // at binding 9.
    const VkDescriptorImageInfo i0 = image_info(images[kPlateImage].view), i6 = image_info(images[kAtlasImage].view);
    const VkDescriptorBufferInfo b1 = buffer_info(vb), b2 = buffer_info(tb), b3 = buffer_info(ub),
                                 b4 = buffer_info(buffers[kDepthBuffer].buffer), b5 = buffer_info(uvb),
                                 b7 = buffer_info(buffers[kCoverageBuffer].buffer),
                                 b8 = buffer_info(buffers[kWrittenBuffer].buffer),
                                 b9 = buffer_info(buffers[kOwnerBuffer].buffer);
    const VkDescriptorType SB = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const VkWriteDescriptorSet writes[10] = {
        write_for(set, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &i0, nullptr),
        write_for(set, 1, SB, nullptr, &b1),
        write_for(set, 2, SB, nullptr, &b2),
        write_for(set, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &b3),
        write_for(set, 4, SB, nullptr, &b4),
        write_for(set, 5, SB, nullptr, &b5),
        write_for(set, 6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &i6, nullptr),
        write_for(set, 7, SB, nullptr, &b7),
        write_for(set, 8, SB, nullptr, &b8),
        write_for(set, 9, SB, nullptr, &b9)};
    vkUpdateDescriptorSets(device, 10, writes, 0, nullptr);

    // Tallest row span of a counted triangle: the second dispatch dimension.
    uint32_t rows = 1;
    for (const auto& tri : t) {
        // A triangle with an index past the vertex list is left out, which also keeps the reads
        // below in bounds.
        if (tri.v0 >= v.size() || tri.v1 >= v.size() || tri.v2 >= v.size()) continue;
        const float y0 = v[tri.v0].y, y1 = v[tri.v1].y, y2 = v[tri.v2].y;
        const float mn = std::min(y0, std::min(y1, y2)), mx = std::max(y0, std::max(y1, y2));
        if (!std::isfinite(mn) || !std::isfinite(mx)) continue;
        // The span is cut to the plate's rows. For y from 10.2 to 13.7 on a plate 100 high, r0 is
        // 10 and r1 is 14, so rows becomes at least 5. A triangle entirely above the plate, say
        // with its largest y at -5, gives r1 = -5 below r0 = 0 and is passed over.
        const double r0 = std::max(0.0, std::floor(static_cast<double>(mn)));
        const double r1 = std::min(static_cast<double>(ph - 1), std::ceil(static_cast<double>(mx)));
        // Spans of more than 2000 don't raise the count, so rows is at most 2001.
        if (r1 >= r0 && r1 - r0 <= 2000.0) rows = std::max(rows, static_cast<uint32_t>(r1 - r0) + 1);
    }

    VkCommandBuffer cb;
    VkCommandPool cpool;
    if (begin_commands(cb, cpool) != 0) return 1;
    VkImage pimg = images[kPlateImage].image, aimg = images[kAtlasImage].image;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    transition(cb, pimg, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    if (replace) {
        VkClearColorValue zero{};
        vkCmdClearColorImage(cb, pimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    } else {
        VkBufferImageCopy pr = image_region(pw, ph, 0);
        vkCmdCopyBufferToImage(cb, staging[kUploadStaging].buffer, pimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &pr);
    }
    transition(cb, pimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    transition(cb, aimg, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The offset must match where the memcpy above placed the atlas, hence the same plate_off.
    VkBufferImageCopy ar = image_region(aw, ah, plate_off);
    vkCmdCopyBufferToImage(cb, staging[kUploadStaging].buffer, aimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ar);
    transition(cb, aimg, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // These buffers keep the previous job's values, so all four are reset before the first
    // dispatch. Depth and owner start with all bits set, coverage and written at zero.
    vkCmdFillBuffer(cb, buffers[kDepthBuffer].buffer, 0, n * 4, 0xFFFFFFFFu);
    vkCmdFillBuffer(cb, buffers[kCoverageBuffer].buffer, 0, n * 4, 0u);
    vkCmdFillBuffer(cb, buffers[kWrittenBuffer].buffer, 0, n * 4, 0u);
    vkCmdFillBuffer(cb, buffers[kOwnerBuffer].buffer, 0, n * 4, 0xFFFFFFFFu);
    VkBufferMemoryBarrier bb[4];
    // In the order of the buffer enum from 0 to 3; the barriers below are picked by those
    // constants and by the plain indexes 1 and 2.
    const VkBuffer bufs[4] = {buffers[kDepthBuffer].buffer, buffers[kCoverageBuffer].buffer,
                              buffers[kWrittenBuffer].buffer, buffers[kOwnerBuffer].buffer};
    for (int k = 0; k < 4; ++k) {
        bb[k] = {};
        bb[k].sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        bb[k].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        bb[k].dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        bb[k].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        bb[k].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        bb[k].buffer = bufs[k];
        bb[k].size = VK_WHOLE_SIZE;
    }
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                         nullptr, 4, bb, 0, nullptr);
    // Here a group takes 64 triangles, not the 256 of the unwrap: 600 triangles give (600 + 63) /
    // 64 = 10 groups.
    const uint64_t groups64 = (static_cast<uint64_t>(t.size()) + 63) / 64;
    if (groups64 > limits.maxComputeWorkGroupCount[0] || rows > limits.maxComputeWorkGroupCount[1]) {
        // Recording has already begun at this point and end_commands won't run, so the command
        // buffer has to be freed by hand.
        vkFreeCommandBuffers(device, cpool, 1, &cb);
        return 1;
    }
    const uint32_t groups = static_cast<uint32_t>(groups64);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, rewrap.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, rewrap.layout, 0, 1, &set, 0, nullptr);
    // First the pass number, then the replace flag. The loop below changes only the pass number.
    int32_t push[2] = {0, replace ? 1 : 0};
    vkCmdPushConstants(cb, rewrap.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, push);
    vkCmdDispatch(cb, groups, rows, 1);
    // Depth, then the owner of each pixel among the nearest, then colour.
    for (const int pass : {2, 1}) {
        // Each pass waits for the buffer the one before it filled: pass 2 for the depth, pass 1
        // for the owners. The pass numbers don't follow the running order, which is 0, 2, 1.
        VkBufferMemoryBarrier db = bb[pass == 2 ? kDepthBuffer : kOwnerBuffer];
        db.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        db.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                             0, nullptr, 1, &db, 0, nullptr);
        push[0] = pass;
        vkCmdPushConstants(cb, rewrap.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, push);
        vkCmdDispatch(cb, groups, rows, 1);
    }
    if (want_out) {
        // Coverage and written, taken from the barrier array and changed to wait for the shader
        // before the copy.
        VkBufferMemoryBarrier ob[2] = {bb[1], bb[2]};
        for (auto& b : ob) {
            b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        }
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 2, ob, 0, nullptr);
        // Coverage goes to byte 0 and written to byte n * 4, which is word n when they are read
        // back.
        VkBufferCopy c0{0, 0, n * 4}, c1{0, n * 4, n * 4};
        vkCmdCopyBuffer(cb, buffers[kCoverageBuffer].buffer, staging[kCoverageStaging].buffer, 1, &c0);
        vkCmdCopyBuffer(cb, buffers[kWrittenBuffer].buffer, staging[kCoverageStaging].buffer, 1, &c1);
    }
    transition(cb, pimg, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy rr = image_region(pw, ph, 0);
    vkCmdCopyImageToBuffer(cb, pimg, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging[kReadbackStaging].buffer, 1, &rr);
    if (end_commands(cb, cpool) != 0) return 1;
    if ((st = read_staging(staging[kReadbackStaging], n * 16, plate)) != 0) return st;
    if (want_out) {
        // Twice n words: the first half is coverage, the second written.
        std::vector<uint32_t> words(static_cast<size_t>(n) * 2);
        if ((st = read_staging(staging[kCoverageStaging], n * 8, words.data())) != 0) return st;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            // Only the low 16 bits are kept, so a word of 0x0001000F becomes 0x000F.
            if (coverage) coverage[i] = static_cast<uint16_t>(words[i] & 0xFFFFu);
            // The value for pixel i sits n words further on; any nonzero word becomes 1.
            if (written) written[i] = words[static_cast<size_t>(n) + i] != 0 ? 1 : 0;
        }
    }
    return 0;
}

VulkanRenderer::VulkanRenderer() : impl_(new Impl) {}

// After a normal shutdown the device and instance are null and the rest does nothing. The blocks
// below do their work for a renderer that never became ready.
VulkanRenderer::~VulkanRenderer() {
    if (impl_->ready.load()) impl_->shutdown();
    // A renderer whose start failed part-way still owns what it created.
    Impl& m = *impl_;
    if (m.device && !m.device_lost.load()) {
        m.destroy_pipeline(m.unwrap);
        m.destroy_pipeline(m.rewrap);
        m.destroy_persistent();
        if (m.pool) vkDestroyDescriptorPool(m.device, m.pool, nullptr);
        for (auto& kv : m.command_pools) vkDestroyCommandPool(m.device, kv.second, nullptr);
        m.command_pools.clear();
        vkDestroyDevice(m.device, nullptr);
        m.device = VK_NULL_HANDLE;
    }
    // Tested apart from the device, because a start can fail after the instance exists but before
    // there is a device.
    if (m.instance && !m.device_lost.load()) vkDestroyInstance(m.instance, nullptr);
    m.instance = VK_NULL_HANDLE;
}

int VulkanRenderer::Initialize() { return impl_->initialize(); }
int VulkanRenderer::Shutdown() { return impl_->shutdown(); }
bool VulkanRenderer::IsReady() const { return impl_->ready.load(); }
// The pointer belongs to the renderer, so copy the text if it must outlive the object or another
// Initialize.
const char* VulkanRenderer::InitFailure() const { return impl_->init_failure.c_str(); }
bool VulkanRenderer::IsDeviceLost() const { return impl_->device_lost.load(); }
const char* VulkanRenderer::DeviceName() const { return impl_->device_name.c_str(); }
bool VulkanRenderer::IsCpuDevice() const { return impl_->device_is_cpu; }

int VulkanRenderer::RenderUvUnwrap(const float* plate, int plate_w, int plate_h, float* atlas,
                                   int atlas_w, int atlas_h,
                                   const std::vector<KadrixGPUVertex>& vertices,
                                   const std::vector<KadrixGPUTriangle>& triangles,
                                   const std::vector<KadrixTriangleUV>& uvs) {
    // A quick refusal without waiting for the job lock; unwrap_job tests ready again once it holds
    // the lock.
    if (!impl_->ready.load() || !plate || !atlas) return 1;
    // There must be one UV record for each triangle. Empty lists are refused here because they
    // would lead to zero-sized buffers.
    if (triangles.empty() || vertices.empty() || uvs.size() != triangles.size()) return 1;
    if (plate_w <= 0 || plate_h <= 0 || atlas_w <= 0 || atlas_h <= 0) return 1;
    return impl_->unwrap_job(plate, plate_w, plate_h, atlas, atlas_w, atlas_h, vertices, triangles, uvs);
}

int VulkanRenderer::RenderUvRewrap(float* plate, int plate_w, int plate_h, const float* atlas,
                                   int atlas_w, int atlas_h,
                                   const std::vector<KadrixPhongVertex>& vertices,
                                   const std::vector<KadrixGPUTriangle>& triangles,
                                   const std::vector<KadrixTriangleUV>& uvs, uint16_t* coverage,
                                   uint8_t* written, bool replace) {
    // The same checks as for the unwrap. The optional outputs aren't tested, as rewrap_job handles
    // either one being null.
    if (!impl_->ready.load() || !plate || !atlas) return 1;
    if (triangles.empty() || vertices.empty() || uvs.size() != triangles.size()) return 1;
    if (plate_w <= 0 || plate_h <= 0 || atlas_w <= 0 || atlas_h <= 0) return 1;
    return impl_->rewrap_job(plate, plate_w, plate_h, atlas, atlas_w, atlas_h, vertices, triangles,
                             uvs, coverage, written, replace);
}

// Gives 0 x 0 for an unknown or empty slot. It waits for a running job, since that job may be
// replacing the image.
void VulkanRenderer::UvPersistentImageSize(int slot, int& width, int& height) const {
    width = height = 0;
    if (slot < 0 || slot > 1) return;
    std::lock_guard<std::mutex> lk(impl_->uv_job_mtx);
    width = impl_->images[slot].width;
    height = impl_->images[slot].height;
}

// Takes the job lock because growing a slot destroys the old image, which a running job could
// still be using.
int VulkanRenderer::EnsureUvPersistentImage(int slot, int width, int height) {
    if (!impl_->ready.load()) return 1;
    std::lock_guard<std::mutex> lk(impl_->uv_job_mtx);
    return impl_->ensure_image(slot, width, height);
}

#else  // no Vulkan in this build: the renderer never becomes ready

// Empty, but it has to be a complete type for the unique_ptr to create and delete it.
struct VulkanRenderer::Impl {};

VulkanRenderer::VulkanRenderer() : impl_(new Impl) {}
VulkanRenderer::~VulkanRenderer() = default;
// Status 1 is the same answer a machine without a usable device gives, so callers need no separate
// case for this build.
int VulkanRenderer::Initialize() { return 1; }
int VulkanRenderer::Shutdown() { return 0; }
bool VulkanRenderer::IsReady() const { return false; }
// Unlike the Vulkan build, this gives its reason even before Initialize has been called.
const char* VulkanRenderer::InitFailure() const { return "built without Vulkan"; }
bool VulkanRenderer::IsDeviceLost() const { return false; }
const char* VulkanRenderer::DeviceName() const { return ""; }
bool VulkanRenderer::IsCpuDevice() const { return false; }
// Leaves the atlas untouched, as a refused job does in the Vulkan build.
int VulkanRenderer::RenderUvUnwrap(const float*, int, int, float*, int, int,
                                   const std::vector<KadrixGPUVertex>&,
                                   const std::vector<KadrixGPUTriangle>&,
                                   const std::vector<KadrixTriangleUV>&) {
    return 1;
}
int VulkanRenderer::RenderUvRewrap(float*, int, int, const float*, int, int,
                                   const std::vector<KadrixPhongVertex>&,
                                   const std::vector<KadrixGPUTriangle>&,
                                   const std::vector<KadrixTriangleUV>&, uint16_t*, uint8_t*, bool) {
    return 1;
}
void VulkanRenderer::UvPersistentImageSize(int, int& width, int& height) const { width = height = 0; }
int VulkanRenderer::EnsureUvPersistentImage(int, int, int) { return 1; }

#endif
