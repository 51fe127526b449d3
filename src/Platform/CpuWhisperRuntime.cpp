#include "Platform/CpuWhisperRuntime.h"

#include "Platform/CpuWhisperRecognizer.h"
#include "Speech/WhisperModel.h"

Result<std::shared_ptr<WhisperRecognizer>>
CpuWhisperRuntime::load(const WhisperConfiguration& configuration) {
    auto loaded = WhisperModel::load(configuration.modelFolder);
    if (!loaded)
        return loaded.error();
    return std::shared_ptr<WhisperRecognizer>(std::make_shared<CpuWhisperRecognizer>(loaded.value()));
}
