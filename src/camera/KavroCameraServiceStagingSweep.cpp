// The start-up sweep of the account's "Sony Originals": a Sony import whose
// process died (killed, crashed, power lost) left its hidden staging file
// behind, and nothing else ever removes it.

#include "camera/KavroCameraService.h"

#include "platform/StandardFolders.h"
#include "sony/SonyOriginalFileWriter.h"

#include <QtCore/QFileInfo>

namespace kavro {

void KavroCameraService::removeAbandonedSonyStaging(const QString& accountID)
{
    // Nothing is created here: without an application-data folder there is
    // nothing to sweep.
    const QString data = QFileInfo(standardFolder(StandardFolder::applicationSupport)).canonicalFilePath();
    if (data.isEmpty())
        return;
    SonyOriginalFileWriter::removeAbandonedStaging(data + QLatin1Char('/') + accountFolderPath(accountID)
                                                   + QLatin1Char('/') + sonyOriginalsFolderName());
}

} // namespace kavro
