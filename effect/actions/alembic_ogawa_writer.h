// A small writer of Alembic archives on the Ogawa back end: exactly what the
// head export needs (one uniform time sampling, objects with compound,
// scalar and array properties, samples streamed to disk as they come).
//
// Ogawa layout, as written here: a 16-byte header ("Ogawa", a frozen byte
// that becomes 0xff once the archive is complete, the version bytes 0 and 1,
// then the little-endian u64 position of the root group). A data block is a
// u64 byte count followed by the bytes; a group is a u64 child count followed
// by one u64 per child: the child's position, with the top bit set when the
// child is a data block. Position 0 is the empty group and the top bit alone
// the empty data block. Groups are written after their children, so the
// whole tree is laid down bottom-up at close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kx2 {
namespace ogawa {

constexpr uint64_t kDataFlag = 0x8000000000000000ull;
constexpr uint64_t kEmptyGroup = 0;
constexpr uint64_t kEmptyData = kDataFlag;
constexpr int32_t kArchiveFormatVersion = 0;
constexpr int32_t kArchiveLibraryVersion = 10709;

// Alembic's plain-old-data codes.
enum class Pod : uint8_t { Bool = 0, Uint8 = 1, Int32 = 6, Float32 = 10, Float64 = 11 };
size_t pod_bytes(Pod p);

enum class PropertyKind : uint8_t { Compound = 0, Scalar = 1, Array = 2 };

// The stream of one archive: written to path + ".tmp" and renamed onto the
// path once complete.
class Stream {
public:
    ~Stream();
    bool open(const std::string& path);
    // Returns the child pointer of the block (flagged), kEmptyData for none.
    uint64_t data_parts(const std::vector<const void*>& parts, const std::vector<size_t>& sizes);
    uint64_t data(const void* p, size_t n) { return data_parts(std::vector<const void*>{p}, std::vector<size_t>{n}); }
    uint64_t group(const std::vector<uint64_t>& children);
    // Patches the root position and the frozen byte, closes, checks the size
    // and renames; false (temporary removed) on any failure.
    bool finish(uint64_t root_group);
    void abandon();
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    bool put(const void* p, size_t n);
    std::FILE* f_ = nullptr;
    std::string path_;
    uint64_t pos_ = 0;
    bool failed_ = false;
    std::string error_;
};

struct Property {
    std::string name;
    PropertyKind kind = PropertyKind::Compound;
    Pod pod = Pod::Float64;
    uint8_t extent = 1;
    std::string metadata;
    uint32_t time_sampling = 0;
    uint32_t next_sample = 0;          // samples set, repeats included
    std::vector<uint64_t> stored;      // scalar: one block per stored sample; array: data, dims
    std::vector<std::unique_ptr<Property>> children;

    Property* add(const std::string& child, PropertyKind kind, Pod pod, uint8_t extent, const std::string& metadata,
                  uint32_t time_sampling);
};

struct Object {
    std::string name;
    std::string metadata;
    Property props;  // the object's top compound
    std::vector<std::unique_ptr<Object>> children;

    Object* add(const std::string& child, const std::string& metadata);
};

// One archive: a top object, a list of time samplings (index 0 is the
// default one: one unit per sample, starting at 0) and the sample writes.
class Archive {
public:
    bool open(const std::string& path, const std::string& metadata);
    uint32_t add_uniform_time_sampling(double time_per_cycle, double start_time);
    Object& top() { return top_; }

    // count elements of the property's pod times extent.
    bool scalar_sample(Property& p, const void* values);
    bool array_sample(Property& p, const void* values, uint64_t count);
    // The property keeps its previous sample for one more time step.
    void repeat_sample(Property& p);

    bool close();  // lays down the groups and completes the file
    void abandon();  // drops the temporary; the target is left as it was
    bool is_open() const { return open_; }
    const std::string& error() const { return stream_.error(); }

private:
    uint64_t write_property(const Property& p);
    uint64_t write_object(const Object& o);

    Stream stream_;
    Object top_;
    std::string metadata_;
    struct TimeSampling {
        double time_per_cycle;
        double start;
    };
    std::vector<TimeSampling> samplings_;
    uint64_t version_blocks_[2] = {kEmptyData, kEmptyData};
    bool open_ = false;
};

// Serialised property and object headers, shared with readers in tests.
std::vector<uint8_t> property_headers(const std::vector<std::unique_ptr<Property>>& props);

}  // namespace ogawa
}  // namespace kx2
