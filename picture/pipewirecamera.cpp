// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/pipewirecamera.h"

#include "picture/jpeg.h"

#include <QByteArray>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

// GCC 12 takes the zero padding of spa_pod_builder's inline code for a read
// past its source.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace {

// The size and rate a camera's formats are measured against: choose() prefers the offer nearest to
// them, and where a camera gives a range, picks the value inside it nearest to them.
constexpr int kWantedWidth = 640;
constexpr int kWantedHeight = 480;
constexpr int kWantedRate = 30;
// The largest width or height accepted, from the camera and from the environment alike. It keeps
// the int products of a row small: 8192 pixels of 4 bytes are 32768.
constexpr int kMaxSide = 8192;
constexpr int kWatchIntervalMs = 250;
constexpr std::size_t kMaxPlanes = 3;

// How a format is laid out, and how cheap it is to read: the cheaper wins
// among formats of the same size and rate.
enum class Layout { Rgb24, Rgb32, Packed422, SemiPlanar420, Planar420, Jpeg };

// One row of the table below. Choice and Session point to these rows without owning them, which
// holds because the table lives as long as the program.
struct FormatKind {
    quint32 id; // a SPA_VIDEO_FORMAT_..., or SPA_VIDEO_FORMAT_ENCODED for MJPEG
    const char *name;
    Layout layout;
    // Rgb24/Rgb32: the bytes of R, G and B in a pixel; Packed422: of Y0, U,
    // Y1, V in two pixels; SemiPlanar420: of U and V in a chroma pair;
    // Planar420: the planes of U and V.
    std::array<int, 4> order;
    // Compared last in Choice::betterThan(), lower being better, so it decides only between
    // formats equal in size and rate.
    int rank;
};

// The order numbers follow the bytes in memory. UYVY stores U, Y0, V, Y1, so Y0 is at 1, U at 0,
// Y1 at 3 and V at 2, giving {1, 0, 3, 2}. Places a layout does not use are 0.
const FormatKind kFormats[] = {
    {SPA_VIDEO_FORMAT_RGB, "RGB", Layout::Rgb24, {0, 1, 2, 0}, 0},
    {SPA_VIDEO_FORMAT_BGR, "BGR", Layout::Rgb24, {2, 1, 0, 0}, 0},
    {SPA_VIDEO_FORMAT_RGBx, "RGBx", Layout::Rgb32, {0, 1, 2, 0}, 1},
    {SPA_VIDEO_FORMAT_RGBA, "RGBA", Layout::Rgb32, {0, 1, 2, 0}, 1},
    {SPA_VIDEO_FORMAT_BGRx, "BGRx", Layout::Rgb32, {2, 1, 0, 0}, 1},
    {SPA_VIDEO_FORMAT_BGRA, "BGRA", Layout::Rgb32, {2, 1, 0, 0}, 1},
    {SPA_VIDEO_FORMAT_xRGB, "xRGB", Layout::Rgb32, {1, 2, 3, 0}, 1},
    {SPA_VIDEO_FORMAT_ARGB, "ARGB", Layout::Rgb32, {1, 2, 3, 0}, 1},
    {SPA_VIDEO_FORMAT_xBGR, "xBGR", Layout::Rgb32, {3, 2, 1, 0}, 1},
    {SPA_VIDEO_FORMAT_ABGR, "ABGR", Layout::Rgb32, {3, 2, 1, 0}, 1},
    {SPA_VIDEO_FORMAT_YUY2, "YUY2", Layout::Packed422, {0, 1, 2, 3}, 2},
    {SPA_VIDEO_FORMAT_YVYU, "YVYU", Layout::Packed422, {0, 3, 2, 1}, 2},
    {SPA_VIDEO_FORMAT_UYVY, "UYVY", Layout::Packed422, {1, 0, 3, 2}, 2},
    {SPA_VIDEO_FORMAT_NV12, "NV12", Layout::SemiPlanar420, {0, 1, 0, 0}, 3},
    {SPA_VIDEO_FORMAT_NV21, "NV21", Layout::SemiPlanar420, {1, 0, 0, 0}, 3},
    {SPA_VIDEO_FORMAT_I420, "I420", Layout::Planar420, {1, 2, 0, 0}, 3},
    {SPA_VIDEO_FORMAT_YV12, "YV12", Layout::Planar420, {2, 1, 0, 0}, 3},
    {SPA_VIDEO_FORMAT_ENCODED, "MJPG", Layout::Jpeg, {0, 0, 0, 0}, 4},
};

// Null for a format that is not in the table; choose() then skips it, and process() keeps no frame
// while the stream's kind is null.
const FormatKind *formatKind(quint32 id)
{
    for (const FormatKind &kind : kFormats)
        if (kind.id == id)
            return &kind;
    return nullptr;
}

const FormatKind *formatNamed(const QString &name)
{
    for (const FormatKind &kind : kFormats)
        if (name == QLatin1String(kind.name))
            return &kind;
    return nullptr;
}

// One way the camera can stream, the best of one of its EnumFormat entries.
struct Choice {
    // Null marks an empty choice, which loses to whatever is compared with it.
    const FormatKind *kind = nullptr;
    spa_rectangle size{};
    spa_fraction rate{};
    qint64 sizeDistance = 0;
    double rateDistance = 0;

    // Compares size first, then rate, then rank, so a cheaper format never wins over a nearer
    // size. Equal choices count as not better, which keeps the one found first. This choice must
    // have a kind, since its rank is read.
    bool betterThan(const Choice &other) const
    {
        if (!other.kind)
            return true;
        if (sizeDistance != other.sizeDistance)
            return sizeDistance < other.sizeDistance;
        if (rateDistance != other.rateDistance)
            return rateDistance < other.rateDistance;
        return kind->rank < other.kind->rank;
    }
};

// Refuses sides of zero as well as huge ones, so the later casts to int and the row arithmetic
// stay in range.
bool sensible(spa_rectangle size)
{
    return size.width > 0 && size.height > 0 && size.width <= quint32(kMaxSide) && size.height <= quint32(kMaxSide);
}

// A zero denominator gives 0 instead of a division by zero; choose() reads a rate of 0 as one that
// is not stated.
double rateOf(spa_fraction rate)
{
    return rate.denom > 0 ? double(rate.num) / double(rate.denom) : 0.0;
}

// The type of a property's values, whether it is one value or a choice.
bool holds(const spa_pod *pod, int (*is)(const spa_pod *))
{
    // Tests the type of the values inside a choice, not of the choice around them. It has to come
    // before valuesOf(), which casts the same bytes without looking at their type.
    uint32_t count = 0;
    uint32_t choice = SPA_CHOICE_None;
    const spa_pod *values = spa_pod_get_values(pod, &count, &choice);
    return count > 0 && is(values) != 0;
}

// The values of a property: all of them for an enumeration, the wanted one
// brought into the bounds for a range.
template <typename Value, typename Clamp>
std::vector<Value> valuesOf(const spa_pod *pod, Clamp clamp)
{
    uint32_t count = 0;
    uint32_t choice = SPA_CHOICE_None;
    const spa_pod *values = spa_pod_get_values(pod, &count, &choice);
    // The size is that of one value, also for a choice, so this refuses a value too short to be
    // read as Value.
    if (count == 0 || SPA_POD_BODY_SIZE(values) < sizeof(Value))
        return {};
    const auto *first = static_cast<const Value *>(SPA_POD_BODY_CONST(values));
    switch (choice) {
    case SPA_CHOICE_None:
        return {first[0]};
    case SPA_CHOICE_Range:
    // A range holds its default, its minimum and its maximum in that order, and a step adds a
    // fourth value that is not used here. With fewer than three there are no bounds to read.
    case SPA_CHOICE_Step:
        return count >= 3 ? std::vector<Value>{clamp(first[1], first[2])} : std::vector<Value>{};
    case SPA_CHOICE_Enum:
        // An enumeration puts its default first and the alternatives after it, so the first is
        // skipped unless it stands alone. Values 30, 30, 15 give 30 and 15.
        return count > 1 ? std::vector<Value>(first + 1, first + count) : std::vector<Value>{first[0]};
    default:
        return {};
    }
}

// The best way to stream that one EnumFormat entry offers; no kind when it
// offers none this camera can read.
Choice choose(const spa_pod *param, QSize wanted)
{
    // Gathers the formats, sizes and rates the entry lists, then tries each combination. An entry
    // that names no size yields no choice, as the loop over sizes has nothing to run on.
    Choice best;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)
        || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return best;
    if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw && mediaSubtype != SPA_MEDIA_SUBTYPE_mjpg)
        return best;
    std::vector<quint32> formats;
    // An MJPEG entry carries no pixel format property, so the table's stand-alone id for it is put
    // in here.
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg)
        formats.push_back(SPA_VIDEO_FORMAT_ENCODED);
    std::vector<spa_rectangle> sizes;
    std::vector<spa_fraction> rates;
    const auto *object = reinterpret_cast<const spa_pod_object *>(param);
    const spa_pod_prop *prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop)
    {
        // Each property is taken only when its values have the expected type; one of another type
        // is passed over as if it were absent.
        if (prop->key == SPA_FORMAT_VIDEO_format && mediaSubtype == SPA_MEDIA_SUBTYPE_raw
            && holds(&prop->value, spa_pod_is_id))
            formats = valuesOf<quint32>(&prop->value, [](quint32 low, quint32) { return low; });
        else if (prop->key == SPA_FORMAT_VIDEO_size
                 && holds(&prop->value, spa_pod_is_rectangle))
            sizes = valuesOf<spa_rectangle>(&prop->value, [wanted](spa_rectangle low, spa_rectangle high) {
                // std::clamp requires its lower bound not to exceed the upper one, which the max
                // ensures for a range given the wrong way round. With 640 wanted, 320 to 1920
                // gives 640 and 1280 to 1920 gives 1280.
                return spa_rectangle{std::clamp(quint32(wanted.width()), low.width, std::max(low.width, high.width)),
                                     std::clamp(quint32(wanted.height()), low.height,
                                                std::max(low.height, high.height))};
            });
        else if (prop->key == SPA_FORMAT_VIDEO_framerate
                 && holds(&prop->value, spa_pod_is_fraction))
            rates = valuesOf<spa_fraction>(&prop->value, [](spa_fraction low, spa_fraction high) {
                // Brings 30 into the range: 15 to 25 gives 25, 60 to 120 gives 60 and 5 to 60
                // gives 30. An upper end of 0 is not taken as a limit.
                const double wantedRate = kWantedRate;
                if (rateOf(high) > 0 && rateOf(high) < wantedRate)
                    return high;
                if (rateOf(low) > wantedRate)
                    return low;
                return spa_fraction{kWantedRate, 1};
            });
    }
    // A camera that says nothing of its rate streams at its own.
    if (rates.empty())
        rates.push_back(spa_fraction{0, 1});
    for (const quint32 format : formats) {
        const FormatKind *kind = formatKind(format);
        if (!kind)
            continue;
        for (const spa_rectangle &size : sizes) {
            if (!sensible(size))
                continue;
            for (const spa_fraction &rate : rates) {
                Choice choice;
                choice.kind = kind;
                choice.size = size;
                choice.rate = rate;
                // The sum of both sides' differences. Against 640x480, a size of 640x360 is 120
                // away and 1280x720 is 640 + 240 = 880 away, so the first wins. The 64-bit cast
                // keeps the unsigned sides from wrapping below zero.
                choice.sizeDistance = std::abs(qint64(size.width) - wanted.width())
                    + std::abs(qint64(size.height) - wanted.height());
                // An unstated rate ranks as half a frame per second off: behind an exact 30 or
                // 30000/1001, but ahead of 25, which is 5 off.
                choice.rateDistance = rate.num == 0 ? 0.5 : std::abs(rateOf(rate) - kWantedRate);
                if (choice.betterThan(best))
                    best = choice;
            }
        }
    }
    return best;
}

// Whether a PipeWire daemon's socket is there to connect to, where
// PipeWire's client looks for it: asked first, since making the client's
// context (its configuration, its modules) costs far more than this.
bool socketThere()
{
    // A name that starts with a slash is a full path and is looked for as it stands; other names
    // are looked for in a runtime folder.
    const QString remote = qEnvironmentVariable("PIPEWIRE_REMOTE", QStringLiteral("pipewire-0"));
    if (remote.startsWith(u'/'))
        return QFileInfo::exists(remote);
    // The first of these variables that is set decides the answer, even when the socket is missing
    // there and a later folder has one.
    for (const char *folder : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const QString path = qEnvironmentVariable(folder);
        if (!path.isEmpty())
            return QFileInfo::exists(path + u'/' + remote);
    }
    return false;
}

qint64 monotonicNs()
{
    // The monotonic clock does not jump when the time of day is changed, so frame times can be
    // subtracted from one another.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline uchar clampByte(int value)
{
    return uchar(std::clamp(value, 0, 255));
}

// Y'CbCr to RGB, BT.601, in fixed point (8 fractional bits).
struct YuvMatrix {
    // The factors are multiplied by 256. Limited range takes 16 off the luma and stretches it by
    // 298/256; full range uses the luma as it is.
    int yScale, yOffset, rv, gu, gv, bu;

    static YuvMatrix of(bool fullRange)
    {
        return fullRange ? YuvMatrix{256, 0, 359, -88, -183, 454} : YuvMatrix{298, 16, 409, -100, -208, 516};
    }

    void toRgb(int y, int u, int v, uchar *rgb) const
    {
        // The 128 is half of 256 and makes the shift round to nearest. In limited range white, y =
        // 235 with u = v = 128, gives 298 * 219 + 128 = 65390, and shifted by 8 that is 255.
        const int luma = yScale * (y - yOffset) + 128;
        u -= 128;
        v -= 128;
        // Strong colours and luma outside the nominal range leave 0 to 255, also below zero, so
        // the clamp comes after the shift. Casting directly would wrap them around.
        rgb[0] = clampByte((luma + rv * v) >> 8);
        rgb[1] = clampByte((luma + gu * u + gv * v) >> 8);
        rgb[2] = clampByte((luma + bu * u) >> 8);
    }
};

} // namespace

namespace PipeWireCameraDetail {

// One plane of a frame as the camera delivered it.
struct Plane {
    QByteArray bytes;
    // Bytes from one row to the next. Zero or less makes toRgb() work the stride out from the
    // width or from the luma's stride.
    int stride = 0;
};

// What the registry told of one camera. The id binds the node, the serial or else the name directs
// the stream to it, and the device path shows up duplicates.
struct CameraNode {
    quint32 id = 0;
    QString name;
    QString description;
    QString serial;
    QString v4l2Device;
};

// The connection to the daemon, run by PipeWire's thread loop. Everything
// here past the loop itself is touched only with the loop's lock held: the
// loop holds it while it calls back.
struct Session {
    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_registry *registry = nullptr;
    pw_node *node = nullptr;
    pw_stream *stream = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook nodeListener{};
    spa_hook streamListener{};

    // Must be set before open(), since callbacks that start there post their notices to it.
    PipeWireCamera *owner = nullptr;
    std::vector<CameraNode> cameras;
    // The number of the newest round trip, by which its answer is told from a late answer to an
    // earlier one.
    int syncSeq = -1;
    bool synced = false;
    bool failed = false;   // the daemon went away or refused
    // Stays invalid until a camera is chosen, so the removal of some other node is not taken for
    // the loss of this one.
    quint32 nodeId = SPA_ID_INVALID;
    bool nodeGone = false; // the camera's node was removed
    QSize wanted;
    // The best over the EnumFormat entries seen so far; chooseFormat() fills it and startStream()
    // needs its kind.
    Choice best;
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    // The format the stream was given.
    const FormatKind *kind = nullptr;
    QSize size;
    bool fullRange = false;
    // The newest frame not yet taken.
    std::array<Plane, kMaxPlanes> planes;
    std::size_t planeCount = 0;
    bool frameWaiting = false;
    qint64 frameTimeNs = 0;
    // Set by notice() and cleared by takeFrame(), both under the lock, so a fast camera cannot
    // pile up events while the owner's thread is busy.
    bool noticePosted = false;

    ~Session() { close(); }

    void signal() { pw_thread_loop_signal(loop, false); }

    // Tells the owner's thread to look: once until it has looked.
    void notice()
    {
        // The call is queued because this runs on the loop's thread while the owner belongs to
        // another. By the time it runs the session may be closed, which checkHealth() tests first.
        if (std::exchange(noticePosted, true))
            return;
        QMetaObject::invokeMethod(owner, [owner = owner] { owner->checkHealth(); }, Qt::QueuedConnection);
    }

    // Waits with the lock held, letting the loop run, until `done` or `ms`
    // have passed; true when done.
    template <typename Done>
    bool waitFor(Done done, int ms)
    {
        // The deadline is a fixed point in time, so signals that do not fulfil the condition wake
        // the loop below without lengthening the wait.
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, qint64(ms) * SPA_NSEC_PER_MSEC);
        while (!done()) {
            // The wait gives up the lock while it sleeps, so callbacks can change the session
            // meanwhile. The condition is tested once more after a timeout, as it may have come
            // true just then.
            if (pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT)
                return done();
        }
        return true;
    }

    bool open()
    {
        // The failing returns in this method free nothing: close(), run by the destructor, takes
        // down whatever was made by then.
        loop = pw_thread_loop_new("camera pipewire", nullptr);
        if (!loop)
            return false;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) < 0)
            return false;
        pw_thread_loop_lock(loop);
        // A desktop without PipeWire has no socket: this fails at once.
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            pw_thread_loop_unlock(loop);
            return false;
        }
        // The listener keeps a pointer to this table, so it is static and outlives the call. The
        // callbacks capture nothing and get their session through the data pointer.
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = [](void *data, uint32_t id, int seq) {
                auto *self = static_cast<Session *>(data);
                // An answer with another number belongs to an earlier request and must not end the
                // present wait.
                if (id == PW_ID_CORE && seq == self->syncSeq) {
                    self->synced = true;
                    self->signal();
                }
            };
            events.error = [](void *data, uint32_t id, int, int res, const char *) {
                auto *self = static_cast<Session *>(data);
                // The connection broke: the daemon ended.
                if (id == PW_ID_CORE && res == -EPIPE) {
                    self->failed = true;
                    // The signal ends a wait in waitFor(), while the notice reaches an owner that
                    // is already connected and waits for nothing.
                    self->signal();
                    self->notice();
                }
            };
            return events;
        }();
        // The lock is held from the connection to the end of this method, so the loop cannot
        // deliver an event before its listener is in place.
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = [](void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props) {
                static_cast<Session *>(data)->global(id, type, props);
            };
            events.global_remove = [](void *data, uint32_t id) {
                auto *self = static_cast<Session *>(data);
                std::erase_if(self->cameras, [id](const CameraNode &camera) { return camera.id == id; });
                if (id == self->nodeId) {
                    self->nodeGone = true;
                    self->signal();
                    self->notice();
                }
            };
            return events;
        }();
        if (registry)
            pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        pw_thread_loop_unlock(loop);
        return registry != nullptr;
    }

    // Asks the daemon a round trip and waits for it: what it announced
    // before has arrived then.
    bool sync()
    {
        // Cleared before the request goes out. The lock is held until the wait begins, so the
        // answer cannot be handled before its number is stored.
        synced = false;
        syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
        return waitFor([this] { return synced || failed; }, PipeWireCamera::kAnswerMs) && !failed;
    }

    void global(quint32 id, const char *type, const spa_dict *props)
    {
        // Called for each object the daemon announces, of which only camera nodes are kept.
        if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
            return;
        // A key that is missing gives a null pointer, which fromUtf8() turns into an empty string,
        // so the comparisons below need no test of their own.
        const auto text = [props](const char *key) { return QString::fromUtf8(spa_dict_lookup(props, key)); };
        if (text(PW_KEY_MEDIA_CLASS) != QLatin1String("Video/Source")
            || text(PW_KEY_MEDIA_ROLE) != QLatin1String("Camera"))
            return;
        CameraNode camera;
        camera.id = id;
        camera.name = text(PW_KEY_NODE_NAME);
        camera.description = text(PW_KEY_NODE_DESCRIPTION);
        camera.serial = text(PW_KEY_OBJECT_SERIAL);
        camera.v4l2Device = text("api.v4l2.path");
        const QString objectPath = text(PW_KEY_OBJECT_PATH);
        // Without a path property of its own, the device is cut out of the object path:
        // "v4l2:/dev/video0" loses its 5 leading characters and leaves "/dev/video0".
        if (camera.v4l2Device.isEmpty() && text(PW_KEY_DEVICE_API) == QLatin1String("v4l2")
            && objectPath.startsWith(QLatin1String("v4l2:")))
            camera.v4l2Device = objectPath.mid(5);
        // A V4L2 camera offered again under another node is the same camera.
        if (!camera.v4l2Device.isEmpty()
            && std::any_of(cameras.begin(), cameras.end(),
                           [&](const CameraNode &known) { return known.v4l2Device == camera.v4l2Device; }))
            return;
        cameras.push_back(std::move(camera));
    }

    // The ways the node can stream, from its EnumFormat entries.
    bool chooseFormat(const CameraNode &camera)
    {
        // Set before the wait below, so that a removal of the node during it is noticed and makes
        // this method fail.
        nodeId = camera.id;
        node = static_cast<pw_node *>(
            pw_registry_bind(registry, camera.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node)
            return false;
        static const pw_node_events nodeEvents = [] {
            pw_node_events events{};
            events.version = PW_VERSION_NODE_EVENTS;
            events.param = [](void *data, int, uint32_t id, uint32_t, uint32_t, const spa_pod *param) {
                auto *self = static_cast<Session *>(data);
                if (id != SPA_PARAM_EnumFormat)
                    return;
                // A node answers with one event for each entry. The best of this entry is weighed
                // against the best of those before it.
                const Choice choice = ::choose(param, self->wanted);
                if (choice.kind && choice.betterThan(self->best))
                    self->best = choice;
            };
            return events;
        }();
        pw_node_add_listener(node, &nodeListener, &nodeEvents, this);
        // The answers arrive as param events ahead of the answer to sync(), so best is complete
        // once that returns. Without the round trip it would be read while still empty.
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        return sync() && !nodeGone && best.kind;
    }

    // Connects a stream to the node in the format chosen, and waits for it
    // to stream.
    bool startStream(const CameraNode &camera)
    {
        pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", nullptr);
        // The serial names one object, while two nodes can share a name, so the name serves only
        // when no serial was announced.
        const QString target = camera.serial.isEmpty() ? camera.name : camera.serial;
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.toUtf8().constData());
        // The stream takes over the properties, also when it cannot be made, so they are not freed
        // here.
        stream = pw_stream_new(core, "Tamsi", props);
        if (!stream)
            return false;
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            // The signal wakes startStream(), which waits for the state to change. Once connected,
            // an error or a disconnection has to reach the owner through a notice.
            events.state_changed = [](void *data, pw_stream_state, pw_stream_state now, const char *) {
                auto *self = static_cast<Session *>(data);
                self->state = now;
                self->signal();
                if (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED)
                    self->notice();
            };
            events.param_changed = [](void *data, uint32_t id, const spa_pod *param) {
                static_cast<Session *>(data)->formatChanged(id, param);
            };
            // Without PW_STREAM_FLAG_RT_PROCESS this is called on the loop's own thread with its
            // lock held, so process() may touch the planes and post notices.
            events.process = [](void *data) { static_cast<Session *>(data)->process(); };
            return events;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        // The pod is built inside this buffer and the pointer to it leads back here, so the buffer
        // must last until the stream is connected.
        std::array<uint8_t, 1024> buffer{};
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer.data(), quint32(buffer.size()));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
        // For MJPEG the subtype says everything, and a pixel format is named only for raw video.
        const bool jpeg = best.kind->layout == Layout::Jpeg;
        spa_pod_builder_id(&builder, jpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
        if (!jpeg) {
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
            spa_pod_builder_id(&builder, best.kind->id);
        }
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&builder, best.size.width, best.size.height);
        // A rate of 0 stands for one the camera did not state; it is left out of the request,
        // which leaves the rate open.
        if (best.rate.num > 0) {
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
            spa_pod_builder_fraction(&builder, best.rate.num, best.rate.denom);
        }
        const auto *format = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
        const spa_pod *params[] = {format};
        // Not moved to another camera when this one goes: that is a lost camera.
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                           | PW_STREAM_FLAG_DONT_RECONNECT);
        // The node is given by the target property set above, hence no id here.
        if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
            return false;
        // Streaming alone is not enough: the format must have arrived too, as connectDriver()
        // reads the size right afterwards. Losing the daemon or the node ends the wait early
        // instead of running out the time.
        return waitFor(
                   [this] {
                       return failed || nodeGone || state == PW_STREAM_STATE_ERROR
                           || (state == PW_STREAM_STATE_STREAMING && kind);
                   },
                   PipeWireCamera::kStartMs)
            && !failed && !nodeGone && state == PW_STREAM_STATE_STREAMING;
    }

    void formatChanged(quint32 id, const spa_pod *param)
    {
        // A null param takes the format away; the last one known is then kept.
        if (id != SPA_PARAM_Format || !param)
            return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
            return;
        spa_rectangle given{};
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
            spa_video_info_raw raw{};
            if (spa_format_video_raw_parse(param, &raw) < 0)
                return;
            // Null when the stream was given a format the table does not know. process() then
            // hands the buffers straight back.
            kind = formatKind(raw.format);
            given = raw.size;
            fullRange = raw.color_range == SPA_VIDEO_COLOR_RANGE_0_255;
        } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
            spa_video_info_mjpg mjpg{};
            if (spa_format_video_mjpg_parse(param, &mjpg) < 0)
                return;
            kind = formatKind(SPA_VIDEO_FORMAT_ENCODED);
            given = mjpg.size;
        }
        // This also catches a subtype that is neither raw nor MJPEG, for which the size is still
        // 0x0.
        if (!sensible(given))
            kind = nullptr;
        size = QSize(int(given.width), int(given.height));

        std::array<uint8_t, 256> buffer{};
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer.data(), quint32(buffer.size()));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        // Enough buffers to ride out a moment in which this process falls
        // behind: some cameras stop for good when they run out.
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
        // The default comes first and the bounds after it: 8 buffers are asked for, and 2 to 16
        // are accepted.
        spa_pod_frame range{};
        spa_pod_builder_push_choice(&builder, &range, SPA_CHOICE_Range, 0);
        spa_pod_builder_int(&builder, 8);
        spa_pod_builder_int(&builder, 2);
        spa_pod_builder_int(&builder, 16);
        spa_pod_builder_pop(&builder, &range);
        spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
        // A mask with one bit for each kind of memory. These two can be read by plain copying once
        // mapped, which process() relies on.
        spa_pod_builder_int(&builder, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
        const auto *buffers = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
        const spa_pod *params[] = {buffers};
        pw_stream_update_params(stream, params, 1);
        signal();
    }

    // On PipeWire's thread: keeps a copy of the newest frame, so that the
    // buffers go back to the camera at once.
    void process()
    {
        pw_buffer *newest = nullptr;
        // Empties the queue and gives the older buffers straight back. If three are waiting, two
        // return unread and the third is copied, so a slow moment costs frames but adds no delay.
        while (pw_buffer *next = pw_stream_dequeue_buffer(stream)) {
            if (newest)
                pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (!newest)
            return;
        const spa_buffer *buffer = newest->buffer;
        std::size_t count = 0;
        // With no known format the loop is skipped, but the buffer still goes back below.
        bool whole = kind != nullptr;
        for (quint32 i = 0; whole && i < buffer->n_datas && count < kMaxPlanes; ++i) {
            const spa_data &data = buffer->datas[i];
            if (!data.data || !data.chunk || data.maxsize == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
                whole = false;
                break;
            }
            // Offset and size come from the other side and are cut to the mapped memory. With a
            // maxsize of 1000, an offset of 900 and a size of 200 leave 100 bytes to copy.
            const quint32 offset = std::min(data.chunk->offset, data.maxsize);
            const quint32 used = std::min(data.chunk->size, data.maxsize - offset);
            Plane &plane = planes[count++];
            // The array keeps its memory from earlier frames where that is large enough, so a
            // steady stream hardly allocates.
            plane.bytes.resize(qsizetype(used));
            std::memcpy(plane.bytes.data(), static_cast<const char *>(data.data) + offset, used);
            plane.stride = data.chunk->stride;
        }
        // Given back before the test for a usable frame. Returning first would keep the buffer of
        // each damaged frame until the camera had none left.
        pw_stream_queue_buffer(stream, newest);
        if (!whole || count == 0)
            return;
        planeCount = count;
        frameWaiting = true;
        // The time at which the frame was copied here, not one the camera gave.
        frameTimeNs = monotonicNs();
        notice();
    }

    void close()
    {
        // No loop means that nothing was made or that it is closed already, so a second call does
        // nothing.
        if (!loop)
            return;
        pw_thread_loop_lock(loop);
        // What hangs on the connection goes before the connection. Each listener is removed before
        // its object is destroyed, so the destruction cannot call back into this session.
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        if (node) {
            spa_hook_remove(&nodeListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node));
            node = nullptr;
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            // Only closes the socket: no answer is waited for.
            pw_core_disconnect(core);
            core = nullptr;
        }
        // The lock must be given up before the stop, which waits for the loop's thread to end;
        // that thread needs the lock to get there.
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        // The context uses the loop, so it goes after the thread has stopped and before the loop
        // is destroyed.
        if (context)
            pw_context_destroy(context);
        context = nullptr;
        pw_thread_loop_destroy(loop);
        loop = nullptr;
    }
};

// The frame in `planes`, of format `kind` and `size`, as RGB; null when the
// data is too short for it.
QImage toRgb(const FormatKind &kind, QSize size, bool fullRange, const std::array<Plane, kMaxPlanes> &planes,
             std::size_t planeCount)
{
    const int width = size.width(), height = size.height();
    if (kind.layout == Layout::Jpeg) {
        QImage decoded = decodeJpeg(planes[0].bytes);
        // A JPEG carries its own size. One that differs from the stream's is refused, since
        // callers count on the size they asked for.
        return decoded.size() == size ? decoded : QImage();
    }
    QImage image(size, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const YuvMatrix matrix = YuvMatrix::of(fullRange);
    // The last row needs its pixels but not the padding after them. For 638x480 RGB with a stride
    // of 1916, that is 1916 * 479 + 1914 = 919678 bytes. The 64-bit values keep the product from
    // overflowing.
    const auto fits = [](const Plane &plane, qint64 offset, qint64 stride, qint64 rows, qint64 rowBytes) {
        return stride >= rowBytes && offset >= 0 && offset + stride * (rows - 1) + rowBytes <= plane.bytes.size();
    };
    const auto *base = reinterpret_cast<const uchar *>(planes[0].bytes.constData());
    // The value 1 is the luma plane's of the 4:2:0 layouts; packed 4:2:2 does not use it.
    const int pixelBytes = kind.layout == Layout::Rgb24 ? 3 : kind.layout == Layout::Rgb32 ? 4 : 1;
    // Packed 4:2:2 comes in pairs of pixels, an odd width's last one whole.
    const int firstRowBytes = kind.layout == Layout::Packed422 ? (width + 1) / 2 * 4 : pixelBytes * width;
    // Rows are taken as tightly packed when no stride is given. For packed 4:2:2 of width 5 that
    // is (5 + 1) / 2 * 4 = 12 bytes.
    const int stride = planes[0].stride > 0 ? planes[0].stride : firstRowBytes;
    if (!fits(planes[0], 0, stride, height, firstRowBytes))
        return {};
    switch (kind.layout) {
    case Layout::Rgb24:
    case Layout::Rgb32:
        for (int y = 0; y < height; ++y) {
            const uchar *from = base + qint64(y) * stride;
            uchar *to = image.scanLine(y);
            // RGB already has the order of the image and is copied whole. It goes row by row
            // because QImage pads its rows to 4 bytes, which the source need not do.
            if (kind.layout == Layout::Rgb24 && kind.order[0] == 0) {
                std::memcpy(to, from, std::size_t(width) * 3);
                continue;
            }
            for (int x = 0; x < width; ++x, from += pixelBytes, to += 3) {
                to[0] = from[kind.order[0]];
                to[1] = from[kind.order[1]];
                to[2] = from[kind.order[2]];
            }
        }
        return image;
    case Layout::Packed422:
        for (int y = 0; y < height; ++y) {
            const uchar *from = base + qint64(y) * stride;
            uchar *to = image.scanLine(y);
            // Four bytes hold two pixels with a luma each and one shared U and V. With an odd
            // width the last group writes one pixel, as a second would fall past the end of the
            // row.
            for (int x = 0; x < width; x += 2, from += 4) {
                const int u = from[kind.order[1]], v = from[kind.order[3]];
                matrix.toRgb(from[kind.order[0]], u, v, to + 3 * x);
                if (x + 1 < width)
                    matrix.toRgb(from[kind.order[2]], u, v, to + 3 * (x + 1));
            }
        }
        return image;
    case Layout::SemiPlanar420:
    case Layout::Planar420: {
        // One chroma sample covers 2x2 pixels, rounded up so that an odd last column or row has
        // one too: 5x3 pixels need 3x2 samples.
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        const bool semi = kind.layout == Layout::SemiPlanar420;
        // The chroma planes follow the luma in one block of memory, or come
        // as blocks of their own.
        const Plane *chroma[2] = {&planes[0], &planes[0]};
        qint64 offsets[2] = {0, 0};
        // Without a stride of its own, the chroma follows the luma's: the same for interleaved
        // pairs, half of it for separate planes.
        int chromaStride = semi ? stride : stride / 2;
        if (planeCount >= (semi ? 2u : 3u)) {
            chroma[0] = &planes[1];
            chroma[1] = semi ? &planes[1] : &planes[2];
            chromaStride = planes[1].stride > 0 ? planes[1].stride : (semi ? 2 * chromaWidth : chromaWidth);
        } else {
            // In a single block the chroma starts after the luma's rows, padding included. For
            // I420 at 640x480 with a stride of 640, the first plane starts at 307200 and the
            // second at 307200 + 320 * 240 = 384000.
            offsets[0] = qint64(stride) * height;
            offsets[1] = semi ? offsets[0] : offsets[0] + qint64(chromaStride) * chromaHeight;
        }
        const qint64 chromaRow = semi ? 2 * chromaWidth : chromaWidth;
        if (!fits(*chroma[0], offsets[0], chromaStride, chromaHeight, chromaRow)
            || !fits(*chroma[1], offsets[1], chromaStride, chromaHeight, chromaRow))
            return {};
        const uchar *chromaBase[2] = {
            reinterpret_cast<const uchar *>(chroma[0]->bytes.constData()) + offsets[0],
            reinterpret_cast<const uchar *>(chroma[1]->bytes.constData()) + offsets[1]};
        // The table counts planes with the luma as 0, while chromaBase starts at the first chroma
        // plane, hence the 1 taken off. YV12 has {2, 1}, so U is read from the second and V from
        // the first.
        const int uPlane = semi ? 0 : kind.order[0] - 1, vPlane = semi ? 0 : kind.order[1] - 1;
        for (int y = 0; y < height; ++y) {
            const uchar *luma = base + qint64(y) * stride;
            const qint64 chromaOffset = qint64(y / 2) * chromaStride;
            uchar *to = image.scanLine(y);
            for (int x = 0; x < width; ++x) {
                int u = 0, v = 0;
                if (semi) {
                    // Halving and doubling again finds the start of the pair: pixels 4 and 5 both
                    // read the bytes at 4 and 5.
                    const uchar *pair = chromaBase[0] + chromaOffset + 2 * (x / 2);
                    u = pair[kind.order[0]];
                    v = pair[kind.order[1]];
                } else {
                    u = chromaBase[uPlane][chromaOffset + x / 2];
                    v = chromaBase[vPlane][chromaOffset + x / 2];
                }
                matrix.toRgb(luma[x], u, v, to + 3 * x);
            }
        }
        return image;
    }
    // Handled at the top, before an image is made; the case is here so that the switch names each
    // layout.
    case Layout::Jpeg:
        break;
    }
    return {};
}

} // namespace PipeWireCameraDetail

using PipeWireCameraDetail::Session;

PipeWireCamera::PipeWireCamera(QString name, QObject *parent)
    : CameraSource(parent), m_name(std::move(name)), m_wanted(kWantedWidth, kWantedHeight)
{
    // The benchmark asks for a 1080p picture this way; users get the
    // picture's usual size.
    const QStringList size = qEnvironmentVariable("TAMSI_PIPEWIRE_SIZE").split(u'x');
    // Takes the form "1920x1080". Text that is not a number converts to 0, so a missing or
    // malformed value leaves the default size.
    if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0)
        m_wanted = QSize(std::min(size[0].toInt(), kMaxSide), std::min(size[1].toInt(), kMaxSide));
    // The timer starts with a connection. Notices bring frames and failures sooner, but a camera
    // that just falls silent sends none, and only the timer finds that out.
    m_watch.setInterval(kWatchIntervalMs);
    connect(&m_watch, &QTimer::timeout, this, &PipeWireCamera::checkHealth);
}

PipeWireCamera::~PipeWireCamera()
{
    // Stops PipeWire's thread while this object is still whole, since its callbacks use the owner.
    release();
}

// Converts planes handed in by the caller, with no session needed. An unknown format name, no
// planes, more than three or an empty size gives a null image.
QImage PipeWireCamera::toRgb(const QString &format, QSize size, bool fullRange,
                             const QList<std::pair<QByteArray, int>> &planes)
{
    const FormatKind *kind = formatNamed(format);
    if (!kind || planes.isEmpty() || std::size_t(planes.size()) > kMaxPlanes || size.isEmpty())
        return {};
    std::array<PipeWireCameraDetail::Plane, kMaxPlanes> blocks;
    for (qsizetype i = 0; i < planes.size(); ++i)
        blocks[std::size_t(i)] = {planes[i].first, planes[i].second};
    return PipeWireCameraDetail::toRgb(*kind, size, fullRange, blocks, std::size_t(planes.size()));
}

// Blocks the calling thread while it waits for the daemon's answers and for the stream to start,
// each wait bounded by a time limit. With a session already open it returns at once.
bool PipeWireCamera::connectDriver()
{
    if (m_session)
        return true;
    m_offered = false;
    // Assumed until the connection succeeds, so the failing returns below need not set it.
    setTrouble(Trouble::NotFound);
    if (!socketThere())
        return false;
    // PipeWire is initialised once for the whole process, however many cameras are made or
    // reconnected.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        pw_init(nullptr, nullptr);
        // A daemon that is not there or goes away is told as a camera that
        // is; nothing to complain of on the terminal.
        if (!qEnvironmentVariableIsSet("PIPEWIRE_DEBUG"))
            pw_log_set_level(SPA_LOG_LEVEL_NONE);
    });
    auto session = std::make_unique<Session>();
    session->owner = this;
    session->wanted = m_wanted;
    if (!session->open())
        return false;
    // Held across the steps below, which read what the callbacks write; the waits inside them give
    // it up while they sleep.
    pw_thread_loop_lock(session->loop);
    bool connected = false;
    if (session->sync()) {
        // A copy, because the lock is given up during the waits below and a camera removed then is
        // erased from the session's list, which would invalidate the iterator.
        const std::vector<PipeWireCameraDetail::CameraNode> cameras = session->cameras;
        const auto chosen = std::find_if(cameras.begin(), cameras.end(), [this](const auto &camera) {
            return m_name.isEmpty() || camera.name == m_name || camera.description == m_name;
        });
        m_offered = !cameras.empty();
        if (chosen != cameras.end()) {
            m_node = chosen->name;
            // The order matters: startStream() asks for the format that chooseFormat() found.
            connected = session->chooseFormat(*chosen) && session->startStream(*chosen);
            // The size the stream was given, which can differ from the one wanted. takeFrame()
            // drops frames of another size.
            m_size = session->size;
        }
    }
    // Unlocked before the return below, because closing the session waits for the loop's thread to
    // end.
    pw_thread_loop_unlock(session->loop);
    if (!connected)
        return false; // the session closes as it goes
    m_session = std::move(session);
    setTrouble(Trouble::None);
    // release() leaves the last picture in place, so one from an earlier connection is cleared
    // here.
    m_frame = QImage();
    m_frameTaken = false;
    // Counts from the connection, so a camera that streams but sends no first frame is given up as
    // well.
    m_sinceFrame.start();
    m_watch.start();
    return true;
}

QSize PipeWireCamera::frameSize() const
{
    return m_size;
}

// Hands out each frame once and a null image until the next one arrives; currentFrame() gives the
// same frame as often as it is asked.
QImage PipeWireCamera::grabFrame()
{
    if (!m_session)
        return {};
    checkHealth();
    // The session is tested again because checkHealth() may have let the camera go.
    if (!m_session || m_frameTaken || m_frame.isNull())
        return {};
    m_frameTaken = true;
    return m_frame;
}

QImage PipeWireCamera::currentFrame() const
{
    return m_frame;
}

// Ends the session and its thread but keeps the last frame, the size and the node's name, which
// can still be read afterwards.
void PipeWireCamera::release()
{
    m_watch.stop();
    m_session.reset();
}

bool PipeWireCamera::isConnected() const
{
    return m_session != nullptr;
}

QString PipeWireCamera::device() const
{
    return m_node.isEmpty() ? QString() : QStringLiteral("pipewire:") + m_node;
}

// Takes in the newest frame, and lets a camera go that has gone away, or
// sends nothing any more.
void PipeWireCamera::checkHealth()
{
    if (!m_session)
        return;
    // Frames come first, so one that arrived just before the camera went away is still delivered.
    if (takeFrame())
        emit frameReady(m_frame);
    // A slot connected to frameReady may have released the camera, so the session is tested again
    // before it is used.
    if (!m_session)
        return;
    pw_thread_loop_lock(m_session->loop);
    const bool gone = m_session->failed || m_session->nodeGone || m_session->state == PW_STREAM_STATE_ERROR
        || m_session->state == PW_STREAM_STATE_UNCONNECTED;
    pw_thread_loop_unlock(m_session->loop);
    // Done after unlocking, as lose() destroys the session and with it the lock.
    if (gone || m_sinceFrame.elapsed() > kSilenceLimitMs)
        lose();
}

bool PipeWireCamera::takeFrame()
{
    std::array<PipeWireCameraDetail::Plane, kMaxPlanes> planes;
    std::size_t planeCount = 0;
    const FormatKind *kind = nullptr;
    bool fullRange = false;
    QSize size;
    pw_thread_loop_lock(m_session->loop);
    // Cleared under the same lock that guards the frame: one that arrives after this posts a new
    // notice, so none is left lying unannounced.
    m_session->noticePosted = false;
    const bool waiting = std::exchange(m_session->frameWaiting, false);
    if (waiting) {
        // Swapped, not copied: the buffers go back and forth without allocating.
        std::swap(planes, m_session->planes);
        planeCount = m_session->planeCount;
        kind = m_session->kind;
        fullRange = m_session->fullRange;
        size = m_session->size;
        m_frameTimeNs = m_session->frameTimeNs;
    }
    pw_thread_loop_unlock(m_session->loop);
    if (!waiting)
        return false;
    // Arrival is what counts here. A frame that cannot be converted still shows that the camera is
    // alive.
    m_sinceFrame.restart();
    // Converted without the lock, so PipeWire's thread can go on handing buffers back to the
    // camera during this slow step.
    QImage frame = kind ? PipeWireCameraDetail::toRgb(*kind, size, fullRange, planes, planeCount) : QImage();
    pw_thread_loop_lock(m_session->loop);
    // Gives the memory back for the next frame. If a newer frame has come in meanwhile, the swap
    // would replace it with the old one, so this memory is let go instead.
    if (!m_session->frameWaiting)
        std::swap(planes, m_session->planes);
    pw_thread_loop_unlock(m_session->loop);
    if (frame.isNull() || frame.size() != m_size)
        return false;
    m_frame = std::move(frame);
    // Makes the new frame available to grabFrame(), which marks it as taken.
    m_frameTaken = false;
    ++m_frameSequence;
    return true;
}

void PipeWireCamera::lose()
{
    // Released first, so whatever the report sets off finds isConnected() false and can connect
    // anew.
    release();
    reportLost();
}
