#pragma once
// One way to run window code from any thread: at once on the GUI thread, else
// posted to a receiver living there. Calls posted to one receiver run in the
// order they were posted.
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <utility>

namespace yantu::app {

template <class F>
void onGuiThread(QObject* receiver, F&& fn)
{
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(receiver, std::forward<F>(fn), Qt::QueuedConnection);
}

} // namespace yantu::app
