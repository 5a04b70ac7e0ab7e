#pragma once
// A decoded picture in packed YUYV 4:2:2, shared read-only by the thread that
// made it, the tile that draws it and a snapshot; and the pool its storage goes
// back to once none of them holds it. A picture is handed from decoder to tile
// by reference, so steady playback neither copies nor allocates pictures.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct YuyvPicture {
    std::vector<std::uint8_t> bytes;  // at least width x height x 2
    int width = 0;
    int height = 0;
};

// Never changed while shared: whoever holds one may read it without a lock.
using SharedPicture = std::shared_ptr<const YuyvPicture>;

class PicturePool {
public:
    // Keeps at most `keep` unused pictures' storage; more is freed.
    explicit PicturePool(std::size_t keep = 2);

    // A picture nobody else holds, to be written and then shared. When its last
    // holder lets go (on any thread), its storage returns here, or is freed
    // once the pool is gone.
    std::shared_ptr<YuyvPicture> take();

    // Unused pictures kept now.
    std::size_t kept() const;

private:
    struct Core {
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<YuyvPicture>> unused;
        std::size_t keep;
    };
    std::shared_ptr<Core> m_core;
};
