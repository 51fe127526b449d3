#include "Platform/CpuParakeetRuntime.h"

#include "Platform/CpuParakeetRecognizer.h"
#include "Speech/ParakeetModel.h"

#include <exception>
#include <new>

Result<std::shared_ptr<ParakeetRecognizer>> CpuParakeetRuntime::load(const std::filesystem::path& folder, int,
                                                                     ComputeUnits) {
    // Both versions share one network layout; the configuration inside the archive tells them
    // apart, so the version only chose the folder. The library reports a damaged file as a
    // sentence; anything else it throws must not cross into the pool and end the process.
    try {
        Result<std::shared_ptr<const ParakeetModel>> model = ParakeetModel::load(folder);
        if (!model)
            return model.error();
        return std::shared_ptr<ParakeetRecognizer>(std::make_shared<CpuParakeetRecognizer>(model.value()));
    } catch (const std::bad_alloc&) {
        return CorvalenError{ParakeetModel::unreadableModelCode,
                             "There is not enough memory to load the speech model."};
    } catch (const std::exception&) {
        return CorvalenError{ParakeetModel::unreadableModelCode,
                             "The speech model in " + folder.string() + " could not be read."};
    }
}
