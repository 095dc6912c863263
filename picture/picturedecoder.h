// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// Stores each received picture in its file and decodes it on a thread of its
// own, so that a picture that is slow to decode (very large, or of many
// scans) never holds up the interface. One picture at a time is worked on
// and one waits: a newer arrival takes the place of the one waiting, which
// is dropped, file and all, as the newer one would replace it at once.
class PictureDecoder : public QObject {
    Q_OBJECT

public:
    struct Result {
        bool stored = false; // the file was written
        bool empty = false;  // an empty message: no picture, not a failure
        QImage image;        // null when the data would not decode; ready to show
        qint64 cpuNs = 0;    // processor time spent on it by the worker
    };

    explicit PictureDecoder(QObject *parent = nullptr);
    ~PictureDecoder() override; // waits for the picture being worked on

    // Writes `data` to `path` (absolute: the working folder may change
    // meanwhile), then decodes it, scaled down to fit `room` if it is larger;
    // `finished` follows on this object's thread.
    void submit(QByteArray data, QString path, QSize room);

    // Nothing waiting or being worked on, and every result delivered.
    bool idle() const { return m_unfinished == 0; }
    // Pictures dropped for a newer one.
    qint64 dropped() const { return m_dropped; }

signals:
    void finished(const PictureDecoder::Result &result);

private:
    struct Job {
        QByteArray data;
        QString path;
        QSize room;
    };

    void work();
    static Result handle(const Job &job);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_waiting; // guarded by m_mutex
    bool m_stopping = false;      // guarded by m_mutex
    // Read and written on the owner's thread only.
    int m_unfinished = 0;
    qint64 m_dropped = 0;
    std::thread m_thread;
};
