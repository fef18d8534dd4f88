/* qvtbridge.sys: a test driver for Wine that stands in for the QVT550 driver
 * and forwards every request of the Windows build of qvtctl to qvtsim over
 * loopback TCP (the virtual driver protocol). It never runs on Windows.
 *
 * A C program built for Windows, it keeps its own copy of the protocol's
 * message types and suffix (protocol/driver_protocol.h is the C++ one).
 *
 * One root-enumerated device per card (ROOT\QVT550\000N, made by qvtreg.exe).
 * Device N is the N-th interface that qvtsim enumerates, so a scenario runs
 * unchanged on the Linux and the Wine build.
 *
 * Wine passes no trailing file name to a device, so the interface suffix is
 * built out of object directories: the device is \Device\QvtDirN\HALVERON\
 * 550API and the interface's symbolic link points at \Device\QvtDirN. Opening
 * "<interface path>\HALVERON\550API" then reaches IRP_MJ_CREATE here, and the
 * bare interface path does not.
 *
 * Wine hands out the handle before the driver has seen IRP_MJ_CREATE, so an
 * open cannot fail here. A card that qvtsim would refuse to open is kept out
 * of the enumeration instead, which discovery cannot tell apart: the driver
 * probes each card with an OPEN when its device starts and whenever the
 * control device \\.\QvtBridge is asked to (after qvtsim was restarted with
 * other cards), and enables the card's interface only when that succeeds. */
#include <ntddk.h>

#include "bridge_net.h"
#include "bridge_path.h"

#define BRIDGE_TAG 0x62547651u /* "QvTb" in a pool dump */
#define REPLY_TIMEOUT_MS 10000u /* the protocol's client limit */
#define OUTPUT_LIMIT 4096u      /* largest output buffer served */
#define GET_LOG_FILES 0x0022C46Cu /* CardGetLogFiles: a folder path at 24 */
#define FOLDER_PATH_UNITS 260u

static const GUID CardInterfaceClass = {
    0xA9153FA4, 0x352F, 0x4FD7, {0xA0, 0x5D, 0xF4, 0xEB, 0x57, 0x7D, 0x47, 0x93}};
static const char InterfaceSuffix[] = "\\HALVERON\\550API";

/* The control device's only request: probe every card again. */
#define BRIDGE_IOCTL_REFRESH CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define MAX_CARDS 64

typedef struct {
    BOOLEAN isCard;            /* FALSE for the control device */
    BOOLEAN started;
    BOOLEAN enabled;           /* the interface is listed */
    PDEVICE_OBJECT lower;
    ULONG index;               /* N of ROOT\QVT550\000N */
    UNICODE_STRING link;       /* the interface's symbolic link */
    HANDLE directories[2];     /* \Device\QvtDirN and ...\HALVERON */
} DEVICE_EXTENSION;

/* The card devices, for the control device's refresh. */
static KMUTEX CardsLock;
static DEVICE_EXTENSION *Cards[MAX_CARDS];
static PDEVICE_OBJECT ControlDevice;

/* One open handle: its own connection, one request/reply at a time on it. */
typedef struct {
    BRIDGE_SOCKET socket; /* BRIDGE_NO_SOCKET once it broke */
    KMUTEX lock;
} OPEN_CONTEXT;

static WCHAR ServiceKeyBuffer[512];
static UNICODE_STRING ServiceKey;

/* What the caller's GetLastError should read after a failed request, as the
 * NTSTATUS that Wine's RtlNtStatusToDosError turns back into it (each one
 * checked through DeviceIoControl under Wine 8). An error status leaves the
 * caller's byte count and output buffer alone; a warning status (the 0x8...
 * ones) still copies both. */
static NTSTATUS StatusForError(ULONG error) {
    static const struct {
        ULONG error;
        NTSTATUS status;
    } table[] = {
        {1, STATUS_INVALID_DEVICE_REQUEST},
        {2, STATUS_OBJECT_NAME_NOT_FOUND},
        {5, STATUS_ACCESS_DENIED},
        {6, STATUS_INVALID_HANDLE},
        {21, STATUS_DEVICE_NOT_READY},
        {31, STATUS_UNSUCCESSFUL},
        {87, STATUS_INVALID_PARAMETER},
        {121, STATUS_IO_TIMEOUT},
        {234, STATUS_BUFFER_OVERFLOW},
        {998, STATUS_ACCESS_VIOLATION},
        {1167, STATUS_DEVICE_NOT_CONNECTED},
        {1450, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (ULONG i = 0; i < sizeof(table) / sizeof(table[0]); ++i) {
        if (table[i].error == error) return table[i].status;
    }
    /* A warning, so that the output and the byte count still reach the
     * caller, as they do for a failed call with no reason on Linux. */
    if (error == 0) return (NTSTATUS)0x80070000;
    /* Customer codes pass through unchanged when they fail as a status. */
    if ((error & 0x20000000) && (error & 0x80000000)) return (NTSTATUS)error;
    /* Win32 codes: Wine maps the low word of 0xC001xxxx back. */
    if (error <= 0xFFFF) return (NTSTATUS)(0xC0010000 | error);
    return STATUS_UNSUCCESSFUL; /* no status maps back to this one */
}

static void PutU32(UCHAR *at, ULONG value) {
    at[0] = (UCHAR)value;
    at[1] = (UCHAR)(value >> 8);
    at[2] = (UCHAR)(value >> 16);
    at[3] = (UCHAR)(value >> 24);
}

static ULONG GetU32(const UCHAR *at) {
    return (ULONG)at[0] | (ULONG)at[1] << 8 | (ULONG)at[2] << 16 | (ULONG)at[3] << 24;
}

/* Where qvtsim is and what it wants first: the service's Parameters\Port
 * (REG_DWORD) and Parameters\Token (REG_SZ, the text of qvtsim's token
 * file), read on every open so the harness may restart qvtsim without
 * reloading the driver. */
typedef struct {
    ULONG port;
    char token[BRIDGE_MAX_TOKEN + 1];
    ULONG tokenLength;
} SIM_ADDRESS;

static BOOLEAN ReadSimAddress(SIM_ADDRESS *address) {
    WCHAR pathBuffer[600];
    UNICODE_STRING path = {0, sizeof(pathBuffer), pathBuffer};
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    address->port = 0;
    address->tokenLength = 0;
    RtlCopyUnicodeString(&path, &ServiceKey);
    RtlAppendUnicodeToString(&path, L"\\Parameters");
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return FALSE;
    /* Room for the longest token and its terminator, in UTF-16. */
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + (BRIDGE_MAX_TOKEN + 1) * sizeof(WCHAR)];
    KEY_VALUE_PARTIAL_INFORMATION *value = (KEY_VALUE_PARTIAL_INFORMATION *)buffer;
    ULONG length = 0;
    RtlInitUnicodeString(&name, L"Port");
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer),
                                   &length)) &&
        value->Type == REG_DWORD && value->DataLength == sizeof(ULONG)) {
        address->port = *(ULONG *)value->Data;
    }
    RtlInitUnicodeString(&name, L"Token");
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer),
                                   &length)) &&
        value->Type == REG_SZ) {
        /* The token is ASCII text; anything else is no token. */
        const WCHAR *text = (const WCHAR *)value->Data;
        ULONG units = value->DataLength / sizeof(WCHAR);
        ULONG n = 0;
        while (n < units && n < BRIDGE_MAX_TOKEN && text[n] != 0 && text[n] < 0x80) {
            address->token[n] = (char)text[n];
            ++n;
        }
        if (n == units || text[n] == 0) address->tokenLength = n;
    }
    ZwClose(key);
    address->token[address->tokenLength] = '\0';
    if (address->port > 0xFFFF) address->port = 0;
    return address->port != 0 && address->tokenLength != 0;
}

static BRIDGE_SOCKET ConnectSim(const SIM_ADDRESS *address) {
    return BridgeNetConnect((unsigned short)address->port, address->token, address->tokenLength,
                            REPLY_TIMEOUT_MS);
}

/* The device path of qvtsim's index-th interface, NUL-terminated, in
 * path (capacity bytes). */
static NTSTATUS EnumeratedPath(const SIM_ADDRESS *address, ULONG index, char *path,
                               ULONG capacity) {
    UCHAR guid[16];
    PutU32(guid, CardInterfaceClass.Data1);
    guid[4] = (UCHAR)CardInterfaceClass.Data2;
    guid[5] = (UCHAR)(CardInterfaceClass.Data2 >> 8);
    guid[6] = (UCHAR)CardInterfaceClass.Data3;
    guid[7] = (UCHAR)(CardInterfaceClass.Data3 >> 8);
    RtlCopyMemory(guid + 8, CardInterfaceClass.Data4, 8);

    UCHAR *reply = ExAllocatePoolWithTag(NonPagedPool, BRIDGE_MAX_BODY, BRIDGE_TAG);
    if (reply == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    BRIDGE_SOCKET s = ConnectSim(address);
    unsigned type = 0, length = 0;
    if (s == BRIDGE_NO_SOCKET) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (BridgeNetExchange(s, BRIDGE_ENUMERATE, guid, sizeof(guid), NULL, 0, &type, reply,
                                 BRIDGE_MAX_BODY, &length) != 0 ||
               type != (BRIDGE_ENUMERATE | BRIDGE_REPLY_BIT) || length < 4) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        ULONG count = GetU32(reply);
        ULONG at = 4;
        for (ULONG i = 0; i < count && at + 4 <= length; ++i) {
            ULONG n = GetU32(reply + at);
            at += 4;
            if (n > length - at) break;
            if (i == index) {
                if (n + 1 > capacity) {
                    status = STATUS_NAME_TOO_LONG;
                } else {
                    RtlCopyMemory(path, reply + at, n);
                    path[n] = '\0';
                    status = STATUS_SUCCESS;
                }
                break;
            }
            at += n;
        }
    }
    BridgeNetClose(s);
    ExFreePoolWithTag(reply, BRIDGE_TAG);
    return status;
}

static void RefreshCards(void);

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* OPEN of qvtsim's index-th enumerated path plus the suffix, on a new
 * connection; *socket is that connection on success. */
static NTSTATUS OpenCard(const SIM_ADDRESS *address, ULONG index, BRIDGE_SOCKET *socket) {
    *socket = BRIDGE_NO_SOCKET;
    /* Off the stack: a path may be as long as a message body. */
    char *path = ExAllocatePoolWithTag(NonPagedPool, BRIDGE_MAX_BODY, BRIDGE_TAG);
    if (path == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status =
        EnumeratedPath(address, index, path, BRIDGE_MAX_BODY - (sizeof(InterfaceSuffix) - 1));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(path, BRIDGE_TAG);
        return status;
    }
    ULONG length = (ULONG)strlen(path);
    RtlCopyMemory(path + length, InterfaceSuffix, sizeof(InterfaceSuffix));
    length += sizeof(InterfaceSuffix) - 1;

    BRIDGE_SOCKET s = ConnectSim(address);
    UCHAR reply[4];
    unsigned type = 0, replyLength = 0;
    if (s == BRIDGE_NO_SOCKET ||
        BridgeNetExchange(s, BRIDGE_OPEN, path, length, NULL, 0, &type, reply, sizeof(reply),
                          &replyLength) != 0 ||
        type != (BRIDGE_OPEN | BRIDGE_REPLY_BIT) || replyLength != sizeof(reply)) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        status = GetU32(reply) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(path, BRIDGE_TAG);
    if (!NT_SUCCESS(status)) {
        BridgeNetClose(s);
        return status;
    }
    *socket = s;
    return STATUS_SUCCESS;
}

/* IRP_MJ_CREATE: the handle gets its own connection to qvtsim. Should the
 * OPEN fail after all (qvtsim changed since the last probe), the handle has
 * no connection and every request on it fails. */
static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION *extension = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->FileObject->FsContext = NULL;
    if (!extension->isCard) return Complete(irp, STATUS_SUCCESS, 0);
    SIM_ADDRESS address;
    if (!ReadSimAddress(&address)) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);

    OPEN_CONTEXT *context = ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), BRIDGE_TAG);
    if (context == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    KeInitializeMutex(&context->lock, 0);
    NTSTATUS status = OpenCard(&address, extension->index, &context->socket);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, BRIDGE_TAG);
        return Complete(irp, status, 0);
    }
    stack->FileObject->FsContext = context;
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* IRP_MJ_DEVICE_CONTROL: one IOCTL request/reply on the handle's connection.
 * Buffered transfer: the input is in SystemBuffer, and the output goes back
 * there for the I/O manager to copy out. */
static NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    OPEN_CONTEXT *context = stack->FileObject->FsContext;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    DEVICE_EXTENSION *extension = device->DeviceExtension;
    if (!extension->isCard) {
        if (code != BRIDGE_IOCTL_REFRESH) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        RefreshCards();
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    if (context == NULL) return Complete(irp, STATUS_INVALID_HANDLE, 0);
    if ((code & 3) != METHOD_BUFFERED || outputLength > OUTPUT_LIMIT ||
        inputLength > BRIDGE_MAX_BODY - 8) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }

    UCHAR *reply = ExAllocatePoolWithTag(NonPagedPool, 12 + OUTPUT_LIMIT, BRIDGE_TAG);
    if (reply == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    UCHAR head[8];
    PutU32(head, code);
    PutU32(head + 4, outputLength);

    /* The folder is a Windows path; qvtsim stores files on the Linux side. */
    if (code == GET_LOG_FILES && inputLength >= 24 + FOLDER_PATH_UNITS * 2) {
        BridgeHostPath((unsigned short *)((UCHAR *)irp->AssociatedIrp.SystemBuffer + 24),
                       FOLDER_PATH_UNITS);
    }

    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    ULONG_PTR information = 0;
    KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, NULL);
    unsigned type = 0, length = 0;
    if (context->socket != BRIDGE_NO_SOCKET) {
        int intact =
            BridgeNetExchange(context->socket, BRIDGE_IOCTL, head, sizeof(head),
                              irp->AssociatedIrp.SystemBuffer, inputLength, &type, reply,
                              12 + outputLength, &length) == 0 &&
            type == (BRIDGE_IOCTL | BRIDGE_REPLY_BIT) && length >= 12 &&
            GetU32(reply) <= 1;
        if (!intact) {
            /* Out of step or gone: no later reply on it could be trusted. */
            BridgeNetClose(context->socket);
            context->socket = BRIDGE_NO_SOCKET;
        } else {
            ULONG succeeded = GetU32(reply);
            ULONG error = GetU32(reply + 4);
            ULONG bytesReturned = GetU32(reply + 8);
            UCHAR *buffer = irp->AssociatedIrp.SystemBuffer;
            if (length > 12) RtlCopyMemory(buffer, reply + 12, length - 12);
            information = bytesReturned;
            /* The I/O manager copies out the reported count, so bytes past
             * qvtsim's output would be stale input: zero them, as the
             * caller's zeroed response buffer reads on Linux. */
            ULONG copied = bytesReturned <= outputLength ? bytesReturned : outputLength;
            if (copied > length - 12) RtlZeroMemory(buffer + (length - 12), copied - (length - 12));
            status = succeeded ? STATUS_SUCCESS : StatusForError(error);
            if (!succeeded && NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        }
    }
    KeReleaseMutex(&context->lock, FALSE);
    ExFreePoolWithTag(reply, BRIDGE_TAG);
    return Complete(irp, status, NT_ERROR(status) ? 0 : information);
}

/* IRP_MJ_CLEANUP: the handle is closed, which to qvtsim is closing the
 * connection. IRP_MJ_CLOSE then frees what is left. */
static NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    OPEN_CONTEXT *context = IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext;
    if (context != NULL) {
        KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, NULL);
        BridgeNetClose(context->socket);
        context->socket = BRIDGE_NO_SOCKET;
        KeReleaseMutex(&context->lock, FALSE);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    OPEN_CONTEXT *context = file->FsContext;
    if (context != NULL) {
        BridgeNetClose(context->socket);
        ExFreePoolWithTag(context, BRIDGE_TAG);
        file->FsContext = NULL;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS OnLowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID event) {
    (void)device;
    (void)irp;
    KeSetEvent((PKEVENT)event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the IRP down the stack and waits until the lower driver is done. */
static NTSTATUS ForwardAndWait(DEVICE_EXTENSION *extension, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnLowerDone, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(extension->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    return status;
}

static void DirectoryName(WCHAR *buffer, ULONG index, const WCHAR *rest) {
    /* \Device\QvtDirN with N in decimal, then rest. */
    static const WCHAR prefix[] = L"\\Device\\QvtDir";
    WCHAR digits[12];
    ULONG n = 0, at = 0;
    do {
        digits[n++] = (WCHAR)(L'0' + index % 10);
        index /= 10;
    } while (index != 0);
    for (ULONG i = 0; prefix[i] != 0; ++i) buffer[at++] = prefix[i];
    while (n > 0) buffer[at++] = digits[--n];
    for (ULONG i = 0; rest[i] != 0; ++i) buffer[at++] = rest[i];
    buffer[at] = 0;
}

/* Enables the interface and puts its symbolic link on \Device\QvtDirN, so
 * that the suffix after the interface path names the device. */
static NTSTATUS ExposeInterface(DEVICE_EXTENSION *extension) {
    WCHAR target[64];
    UNICODE_STRING targetName;
    NTSTATUS status = IoSetDeviceInterfaceState(&extension->link, TRUE);
    if (!NT_SUCCESS(status)) return status;
    DirectoryName(target, extension->index, L"");
    RtlInitUnicodeString(&targetName, target);
    IoDeleteSymbolicLink(&extension->link);
    return IoCreateSymbolicLink(&extension->link, &targetName);
}

/* Lists the card's interface exactly when qvtsim has the card and opens it. */
static void ProbeCard(DEVICE_EXTENSION *extension) {
    SIM_ADDRESS address;
    BRIDGE_SOCKET s = BRIDGE_NO_SOCKET;
    BOOLEAN opens = ReadSimAddress(&address) && NT_SUCCESS(OpenCard(&address, extension->index, &s));
    BridgeNetClose(s);
    if (opens && !extension->enabled) {
        extension->enabled = NT_SUCCESS(ExposeInterface(extension));
    } else if (!opens && extension->enabled) {
        IoSetDeviceInterfaceState(&extension->link, FALSE);
        extension->enabled = FALSE;
    }
}

static void RefreshCards(void) {
    KeWaitForSingleObject(&CardsLock, Executive, KernelMode, FALSE, NULL);
    for (ULONG i = 0; i < MAX_CARDS; ++i) {
        if (Cards[i] != NULL && Cards[i]->started) ProbeCard(Cards[i]);
    }
    KeReleaseMutex(&CardsLock, FALSE);
}

static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION *extension = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    if (!extension->isCard) return Complete(irp, irp->IoStatus.Status, 0);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardAndWait(extension, irp);
        if (NT_SUCCESS(status)) {
            KeWaitForSingleObject(&CardsLock, Executive, KernelMode, FALSE, NULL);
            extension->started = TRUE;
            ProbeCard(extension);
            KeReleaseMutex(&CardsLock, FALSE);
        }
        return Complete(irp, status, 0);
    case IRP_MN_REMOVE_DEVICE:
        KeWaitForSingleObject(&CardsLock, Executive, KernelMode, FALSE, NULL);
        if (extension->index < MAX_CARDS && Cards[extension->index] == extension) {
            Cards[extension->index] = NULL;
        }
        if (extension->enabled) IoSetDeviceInterfaceState(&extension->link, FALSE);
        KeReleaseMutex(&CardsLock, FALSE);
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(extension->lower, irp);
        IoDetachDevice(extension->lower);
        for (int i = 1; i >= 0; --i) {
            if (extension->directories[i] != NULL) ZwClose(extension->directories[i]);
        }
        RtlFreeUnicodeString(&extension->link);
        IoDeleteDevice(device);
        return status;
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }
}

static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION *extension = device->DeviceExtension;
    PoStartNextPowerIrp(irp);
    if (!extension->isCard) return Complete(irp, irp->IoStatus.Status, 0);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->lower, irp);
}

/* N from the interface link "\??\root#qvt550#000N#{...}". */
static ULONG InstanceIndex(const UNICODE_STRING *link) {
    ULONG count = link->Length / sizeof(WCHAR);
    ULONG hashes = 0, index = 0;
    for (ULONG i = 0; i < count; ++i) {
        WCHAR c = link->Buffer[i];
        if (c == L'#') {
            if (++hashes == 3) break;
        } else if (hashes == 2 && c >= L'0' && c <= L'9') {
            index = index * 10 + (ULONG)(c - L'0');
        }
    }
    return index;
}

static NTSTATUS CreateDirectory(HANDLE *directory, const WCHAR *name) {
    UNICODE_STRING text;
    OBJECT_ATTRIBUTES attributes;
    RtlInitUnicodeString(&text, name);
    InitializeObjectAttributes(&attributes, &text,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_OPENIF |
                                   OBJ_PERMANENT,
                               NULL, NULL);
    return ZwCreateDirectoryObject(directory, DIRECTORY_ALL_ACCESS, &attributes);
}

static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING link;
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &CardInterfaceClass, NULL, &link);
    if (!NT_SUCCESS(status)) return status;
    ULONG index = InstanceIndex(&link);

    HANDLE directories[2] = {NULL, NULL};
    WCHAR name[64];
    DirectoryName(name, index, L"");
    status = CreateDirectory(&directories[0], name);
    if (NT_SUCCESS(status)) {
        DirectoryName(name, index, L"\\HALVERON");
        status = CreateDirectory(&directories[1], name);
    }
    PDEVICE_OBJECT fdo = NULL;
    if (NT_SUCCESS(status)) {
        UNICODE_STRING deviceName;
        DirectoryName(name, index, L"\\HALVERON\\550API");
        RtlInitUnicodeString(&deviceName, name);
        status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &deviceName,
                                FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    }
    if (!NT_SUCCESS(status)) {
        for (int i = 1; i >= 0; --i) {
            if (directories[i] != NULL) ZwClose(directories[i]);
        }
        RtlFreeUnicodeString(&link);
        return status;
    }
    DEVICE_EXTENSION *extension = fdo->DeviceExtension;
    RtlZeroMemory(extension, sizeof(*extension));
    extension->isCard = TRUE;
    extension->index = index;
    extension->link = link;
    extension->directories[0] = directories[0];
    extension->directories[1] = directories[1];
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    KeWaitForSingleObject(&CardsLock, Executive, KernelMode, FALSE, NULL);
    if (index < MAX_CARDS) Cards[index] = extension;
    KeReleaseMutex(&CardsLock, FALSE);
    return STATUS_SUCCESS;
}

/* \Device\QvtBridge, reachable as \\.\QvtBridge. */
static NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver) {
    UNICODE_STRING name, link;
    PDEVICE_OBJECT control;
    RtlInitUnicodeString(&name, L"\\Device\\QvtBridge");
    RtlInitUnicodeString(&link, L"\\??\\QvtBridge");
    NTSTATUS status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    ControlDevice = control;
    RtlZeroMemory(control->DeviceExtension, sizeof(DEVICE_EXTENSION));
    control->Flags |= DO_BUFFERED_IO;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    return IoCreateSymbolicLink(&link, &name);
}

static void Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\QvtBridge");
    IoDeleteSymbolicLink(&link);
    (void)driver;
    /* The card devices went with their REMOVE_DEVICE. */
    if (ControlDevice != NULL) IoDeleteDevice(ControlDevice);
    BridgeNetCleanup();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ServiceKey.Buffer = ServiceKeyBuffer;
    ServiceKey.Length = 0;
    ServiceKey.MaximumLength = sizeof(ServiceKeyBuffer);
    RtlCopyUnicodeString(&ServiceKey, registryPath);
    KeInitializeMutex(&CardsLock, 0);
    if (BridgeNetStartup() != 0) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = CreateControlDevice(driver);
    if (!NT_SUCCESS(status)) return status;

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
