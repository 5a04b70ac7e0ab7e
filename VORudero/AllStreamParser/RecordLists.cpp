/*
 * Frees a pooled record's heap file name, both when the record is reused and when it is released.
 */
#include "VORudero/AllStreamParser/RecordLists.h"

#include <cstdlib>
#include <cstring>

namespace vor {

void VideoFilePolicy::Recycle(VideoFileInfo* r) {
    std::free(r->pFileName);
    std::memset(r, 0, sizeof(*r));
}

void VideoFilePolicy::Release(VideoFileInfo* r) {
    std::free(r->pFileName);
    r->pFileName = nullptr;
}

}  // namespace vor
