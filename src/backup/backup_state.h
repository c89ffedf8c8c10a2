#pragma once
// The backup subsystem's two managed states: the open export and the import
// in progress, each idle at start-up.

#include <memory>
#include <mutex>

namespace scribolant::backup {

struct OpenBackupExport;  // archive writer and its staging file
struct BackupImport;      // the import in progress

struct BackupState {
    std::mutex mutex;
    std::shared_ptr<OpenBackupExport> open;  // none: idle
};

struct BackupImportState {
    std::mutex mutex;
    std::shared_ptr<BackupImport> import;  // none: idle
};

} // namespace scribolant::backup
