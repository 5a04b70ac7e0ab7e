#pragma once
// A player delegate that takes every callback the delegate interface requires
// and does nothing with it. Test delegates derive from it and override only
// the callbacks their test looks at.
#include <optional>
#include <vector>

#include "VORudero/VORudero.h"

namespace kit {

class QuietDelegate : public VORuderoDelegate {
public:
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
};

}  // namespace kit
