#include "DurableFile.h"

#include <QFile>

namespace quenvor::service::durable {

bool write(QFile& file, QByteArrayView bytes, QString& error)
{
    // Qt answers a short write with its length and no reason ("Unknown error"); the call for
    // the rest fails at once with the system's.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const qint64 wrote = file.write(bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            error = file.errorString();
            return false;
        }
        done += qsizetype(wrote);
    }
    return true;
}

} // namespace quenvor::service::durable
