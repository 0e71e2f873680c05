#include "device/hid/HidrawTransport.h"

#include "device/hid/ReportDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>
#include <hidapi/hidapi.h>
#include <unistd.h>
#include <vector>

namespace korvelin {

namespace {

constexpr qint64 kMaxDescriptorBytes = 4096; // HID_MAX_DESCRIPTOR_SIZE

QString wideText(const wchar_t* text) {
    return text ? QString::fromWCharArray(text) : QString();
}

QString firstLine(const QString& text) {
    const int end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    return end < 0 ? text : text.left(end);
}

class HidrawConnection : public HidConnection {
public:
    explicit HidrawConnection(hid_device* device) : m_device(device) {}
    ~HidrawConnection() override { hid_close(m_device); }

    int write(const unsigned char* data, size_t length) override {
        return check(hid_write(m_device, data, length));
    }
    int read(unsigned char* data, size_t length, int timeoutMs) override {
        return check(hid_read_timeout(m_device, data, length, timeoutMs));
    }
    int sendFeature(const unsigned char* data, size_t length) override {
        return check(hid_send_feature_report(m_device, data, length));
    }
    int getFeature(unsigned char* data, size_t length) override {
        // A failed call must leave the caller's buffer as it was.
        std::vector<unsigned char> buffer(data, data + length);
        const int result = check(hid_get_feature_report(m_device, buffer.data(), length));
        if (result >= 0)
            std::copy(buffer.begin(), buffer.end(), data);
        return result;
    }
    QString lastError() const override { return m_error; }

private:
    int check(int result) {
        if (result < 0) {
            m_error = firstLine(wideText(hid_error(m_device)));
            return -1;
        }
        return result;
    }

    hid_device* m_device;
    QString m_error;
};

QString nodeName(const QString& devicePath) {
    const QString name = QFileInfo(devicePath).fileName();
    static const QRegularExpression valid(QStringLiteral("^hidraw[0-9]+$"));
    return valid.match(name).hasMatch() ? name : QString();
}

// A USB HID device's phys ends in "/inputN", N being its interface number; a device
// without a USB parent (uhid, or a bridge that copies the phys) tells it only there.
void readUevent(const QString& ueventPath, HidrawNodeFacts* facts) {
    QFile uevent(ueventPath);
    if (!uevent.open(QIODevice::ReadOnly))
        return;
    static const QRegularExpression pattern(QStringLiteral("/input([0-9]{1,3})$"));
    for (const QByteArray& line : uevent.read(kMaxDescriptorBytes).split('\n')) {
        if (line.startsWith("HID_PHYS=")) {
            const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(line.mid(9)));
            facts->interfaceNumber = m.hasMatch() ? m.captured(1).toInt() : -1;
        } else if (line.startsWith("HID_NAME=")) {
            facts->name = QString::fromUtf8(line.mid(9));
        }
    }
}

} // namespace

HidrawNodeFacts readHidrawNodeFacts(const QString& sysfsRoot, const QString& devicePath) {
    HidrawNodeFacts facts;
    const QString node = nodeName(devicePath);
    if (node.isEmpty())
        return facts;
    const QString deviceDir =
        sysfsRoot + QStringLiteral("/class/hidraw/") + node + QStringLiteral("/device");
    QFile descriptorFile(deviceDir + QStringLiteral("/report_descriptor"));
    if (!descriptorFile.open(QIODevice::ReadOnly))
        return facts;
    const QByteArray descriptor = descriptorFile.read(kMaxDescriptorBytes);
    facts.found = true;
    const ReportDescriptorInfo parsed = parseReportDescriptor(descriptor);
    facts.lengths = parsed.lengths;
    for (const ReportDescriptorInfo::TopLevelCollection& c : parsed.collections) {
        if (parsed.complete && isLightingCollection(c.usagePage, c.lengths)) {
            facts.lighting = true;
            facts.lightingUsagePage = c.usagePage;
            facts.lightingUsage = c.usage;
            break;
        }
    }

    // The HID device directory is named "BUS:VID:PID.SEQ" (hex); SEQ names the HID device
    // of one USB interface, which all its collections share.
    const QString hidName = QFileInfo(QFileInfo(deviceDir).canonicalFilePath()).fileName();
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\\.([0-9A-Fa-f]{1,8})$"));
    const QRegularExpressionMatch m = pattern.match(hidName);
    if (m.hasMatch()) {
        facts.vendorId = static_cast<quint16>(m.captured(2).toUInt(nullptr, 16));
        facts.productId = static_cast<quint16>(m.captured(3).toUInt(nullptr, 16));
        facts.instanceNumber = m.captured(4).toUInt(nullptr, 16);
    }
    readUevent(deviceDir + QStringLiteral("/uevent"), &facts);
    return facts;
}

HidrawTransport::HidrawTransport(QString sysfsRoot) : m_sysfsRoot(std::move(sysfsRoot)) {}

HidrawTransport::~HidrawTransport() = default; // hid_exit is left to process end

bool HidrawTransport::init() {
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (!m_started)
        m_started = hid_init() == 0; // a failed start is tried again on the next call
    return m_started;
}

QList<HidDeviceInfo> HidrawTransport::enumerate(quint16 vendorId, quint16 productId) {
    QList<HidDeviceInfo> list;
    QSet<QString> seen;
    hid_device_info* all = hid_enumerate(vendorId, productId);
    for (hid_device_info* d = all; d; d = d->next) {
        const QString path = QString::fromLocal8Bit(d->path);
        if (seen.contains(path))
            continue; // hidapi lists a node once per top-level usage
        seen.insert(path);
        HidDeviceInfo info;
        info.path = path;
        info.vendorId = d->vendor_id;
        info.productId = d->product_id;
        info.releaseNumber = d->release_number;
        info.usagePage = d->usage_page;
        info.usage = d->usage;
        info.interfaceNumber = d->interface_number;
        // The node's descriptor in sysfs tells, without opening the node, whether it holds a
        // lighting collection; hidapi names only its first top-level usage.
        const HidrawNodeFacts facts = readHidrawNodeFacts(m_sysfsRoot, path);
        if (info.interfaceNumber < 0)
            info.interfaceNumber = facts.interfaceNumber;
        if (facts.lighting) {
            info.lighting = HidLightingFit::Fits;
            info.usagePage = facts.lightingUsagePage;
            info.usage = facts.lightingUsage;
        } else {
            info.lighting = HidLightingFit::Refused; // unreadable counts as no
        }
        list.append(info);
    }
    hid_free_enumeration(all);
    return list;
}

HidOpenedCollection HidrawTransport::open(const QString& path, QString* error) {
    HidOpenedCollection opened;
    hid_device* device = hid_open_path(path.toLocal8Bit().constData());
    if (!device) {
        if (error)
            *error = QStringLiteral("CreateFile");
        // The node is there but not ours: name the keyboard and how to get access instead of
        // failing quietly. Only a collection that may carry the lighting is named: access to
        // the others (the typing keyboard among them) is not what Korvelin needs.
        if (::access(path.toLocal8Bit().constData(), R_OK | W_OK) != 0 &&
            (errno == EACCES || errno == EPERM)) {
            const HidrawNodeFacts facts = readHidrawNodeFacts(m_sysfsRoot, path);
            if (!facts.found || mayCarryLighting(facts.lengths))
                reportPermissionDenied(
                    {path, facts.vendorId, facts.productId, facts.interfaceNumber, facts.name});
        }
        return opened;
    }
    const HidrawNodeFacts facts = readHidrawNodeFacts(m_sysfsRoot, path);
    opened.lengths = facts.lengths;
    opened.instanceNumber = facts.instanceNumber;
    opened.pathVid = facts.vendorId;
    opened.pathPid = facts.productId;
    if (hid_device_info* info = hid_get_device_info(device))
        opened.releaseNumber = info->release_number;
    wchar_t product[100] = {};
    if (hid_get_product_string(device, product, 99) == 0)
        opened.product = QString::fromWCharArray(product);
    opened.connection = std::make_unique<HidrawConnection>(device);
    return opened;
}

quint32 HidrawTransport::instanceNumber(const QString& path) {
    return readHidrawNodeFacts(m_sysfsRoot, path).instanceNumber;
}

} // namespace korvelin
