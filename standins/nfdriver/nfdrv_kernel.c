/*
 * Kernel-mode image of the filter-driver stand-in (Windows, vexnfdrv.sys):
 * serves the driver core on the device "\Device\VexEntBw" under the names
 * "\DosDevices\VexEntBw" and "\DosDevices\Global\VexEntBw".
 *
 * IRP_MJ_CREATE and IRP_MJ_CLOSE count the open handles; IRP_MJ_DEVICE_CONTROL
 * (METHOD_BUFFERED) runs each request through the core under one kernel
 * mutex, and answers the status and fault codes of nfdrv_kernel.h.  The I/O
 * manager has already checked the caller's handle against the access bits
 * of the code, so the core sees both access bits.  The unload routine
 * removes the names and the device and frees the rule set under the same
 * mutex.
 *
 * Who may open the device: LocalSystem and Administrators only, as for a
 * filter driver.  The device gets the security D:P(A;;GA;;;SY)(A;;GA;;;BA)
 * (set through a handle of the device object), which the I/O manager of
 * Windows checks before IRP_MJ_CREATE.  Wine's kernel emulation (8.0) stores
 * it but checks no opener against it: the file it opens on a device has no
 * security of its own, IRP_MJ_CREATE comes without a security context, and
 * ObSetSecurityObjectByPointer is not implemented.  So the
 * create dispatch checks the opener itself: the token it opened with must
 * be LocalSystem's or hold the Administrators group enabled (not
 * deny-only); any other opener gets STATUS_ACCESS_DENIED (error 5).  That
 * token is the one of the create's security context: the subject context
 * the I/O manager captured when the opener asked (its impersonation token,
 * else its process's), so a thread that reverts at once cannot slip in.
 * Wine 8 dispatches IRP_MJ_CREATE without a security context (its
 * Parameters.Create.SecurityContext is always NULL) and after the opener
 * has its handle; there the check reads the opening thread's token as the
 * create runs, which is all Wine carries (the status line open_check says
 * which of the two the last create used).  Wine 8 also ignores the
 * create's result, so there the refused opener keeps a handle on which
 * every request fails with STATUS_ACCESS_DENIED.
 */
#include <ntifs.h>

#include "nfdrv_core.h"
#include "nfdrv_interface.h"
#include "nfdrv_kernel.h"
#include "nfdrv_status.h"

#define NFDRV_POOL_TAG 0x77624E56u /* "VNbw" */

static const WCHAR kDeviceName[] = L"\\Device\\" NFDRV_DEVICE_BASE_NAME;
static const WCHAR kLinkName[] = L"\\DosDevices\\" NFDRV_DEVICE_BASE_NAME;
static const WCHAR kGlobalLinkName[] = L"\\DosDevices\\Global\\" NFDRV_DEVICE_BASE_NAME;

typedef struct DeviceState {
    KMUTEX Lock;          /* serialises the core */
    NfDrvCore Core;
    LONG OpenHandles;
    /* Handles opened before the current generation are lost; each file
     * object keeps its generation in FsContext2. */
    ULONG Generation;
    BOOLEAN FaultArmed;
    ULONG FaultCode;
    BOOLEAN LinkMade;
    BOOLEAN GlobalLinkMade;
    /* The last create came with its security context. */
    BOOLEAN CreateCarriedContext;
} DeviceState;

static PDEVICE_OBJECT g_device;

static void* PoolAllocate(void* context, size_t size) {
    (void)context;
    return ExAllocatePoolWithTag(NonPagedPool, size == 0 ? 1 : size, NFDRV_POOL_TAG);
}

static void PoolFree(void* context, void* block, size_t size) {
    (void)context;
    (void)size;
    ExFreePoolWithTag(block, NFDRV_POOL_TAG);
}

/* Win32 errors of the core as the status that the caller's system turns
 * back into the same error. */
static NTSTATUS StatusOfError(uint32_t error) {
    switch (error) {
    case NFDRV_ERROR_SUCCESS:
        return STATUS_SUCCESS;
    case NFDRV_ERROR_INVALID_FUNCTION:
        return STATUS_INVALID_DEVICE_REQUEST;
    case NFDRV_ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case NFDRV_ERROR_NOT_ENOUGH_MEMORY:
        return STATUS_NO_MEMORY;
    case NFDRV_ERROR_INSUFFICIENT_BUFFER:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040
#endif
#ifndef PROCESS_QUERY_INFORMATION
#define PROCESS_QUERY_INFORMATION 0x0400
#endif
#ifndef SE_GROUP_ENABLED
#define SE_GROUP_ENABLED 0x00000004L
#endif
#ifndef SE_GROUP_USE_FOR_DENY_ONLY
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L
#endif

/* The two accounts that may open the device, as SIDs of one or two
 * sub-authorities under the NT authority. */
typedef struct AccountSid {
    SID Sid;
    ULONG More; /* room for the second sub-authority */
} AccountSid;

static void MakeSid(AccountSid* out, ULONG first, ULONG second, UCHAR count) {
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    RtlInitializeSid(&out->Sid, &nt, count);
    *RtlSubAuthoritySid(&out->Sid, 0) = first;
    if (count > 1) *RtlSubAuthoritySid(&out->Sid, 1) = second;
}

static void SystemSid(AccountSid* out) { MakeSid(out, SECURITY_LOCAL_SYSTEM_RID, 0, 1); }
static void AdministratorsSid(AccountSid* out) {
    MakeSid(out, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
}

/* Gives the device the DACL D:P(A;;GA;;;SY)(A;;GA;;;BA). */
static NTSTATUS SecureDevice(PDEVICE_OBJECT device) {
    AccountSid system, administrators;
    SECURITY_DESCRIPTOR descriptor;
    ULONG aclSize;
    PACL acl;
    NTSTATUS status;
    SystemSid(&system);
    AdministratorsSid(&administrators);
    aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG)) + RtlLengthSid(&system.Sid) +
              RtlLengthSid(&administrators.Sid);
    acl = (PACL)ExAllocatePoolWithTag(PagedPool, aclSize, NFDRV_POOL_TAG);
    if (acl == NULL) return STATUS_NO_MEMORY;
    status = RtlCreateAcl(acl, aclSize, ACL_REVISION);
    if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &system.Sid);
    if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &administrators.Sid);
    if (NT_SUCCESS(status)) status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    if (NT_SUCCESS(status)) {
        /* Through a handle of the device object (Wine has no
         * ObSetSecurityObjectByPointer). */
        HANDLE handle = NULL;
        descriptor.Control |= SE_DACL_PROTECTED;
        status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &handle);
        if (NT_SUCCESS(status)) {
            status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
            ZwClose(handle);
        }
    }
    ExFreePoolWithTag(acl, NFDRV_POOL_TAG);
    return status;
}

/* The token that the opening thread acts with: its impersonation token,
 * else its process's; NULL when neither can be opened. */
static HANDLE OpenCallerToken(void) {
    OBJECT_ATTRIBUTES attributes;
    CLIENT_ID client;
    HANDLE thread = NULL, process = NULL, token = NULL;
    NTSTATUS status;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    client.UniqueProcess = PsGetCurrentProcessId();
    client.UniqueThread = PsGetCurrentThreadId();
    if (NT_SUCCESS(ZwOpenThread(&thread, THREAD_QUERY_INFORMATION, &attributes, &client))) {
        status = ZwOpenThreadTokenEx(thread, TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, &token);
        ZwClose(thread);
        if (NT_SUCCESS(status)) return token;
        if (status != STATUS_NO_TOKEN) return NULL;
    }
    client.UniqueThread = NULL;
    if (!NT_SUCCESS(ZwOpenProcess(&process, PROCESS_QUERY_INFORMATION, &attributes, &client))) return NULL;
    status = ZwOpenProcessTokenEx(process, TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token);
    ZwClose(process);
    return NT_SUCCESS(status) ? token : NULL;
}

/* True when the token is LocalSystem's or holds Administrators enabled. */
static BOOLEAN TokenMayOpen(HANDLE token, void* buffer, ULONG size) {
    AccountSid system, administrators;
    ULONG length = 0, i;
    SystemSid(&system);
    AdministratorsSid(&administrators);
    if (NT_SUCCESS(ZwQueryInformationToken(token, TokenUser, buffer, size, &length)) &&
        RtlEqualSid(((PTOKEN_USER)buffer)->User.Sid, &system.Sid))
        return TRUE;
    if (!NT_SUCCESS(ZwQueryInformationToken(token, TokenGroups, buffer, size, &length))) return FALSE;
    for (i = 0; i < ((PTOKEN_GROUPS)buffer)->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES* group = &((PTOKEN_GROUPS)buffer)->Groups[i];
        if (RtlEqualSid(group->Sid, &administrators.Sid))
            return (group->Attributes & SE_GROUP_ENABLED) != 0 && (group->Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
    }
    return FALSE;
}

/* The token of the create's security context (see the top of the file),
 * opened for query; NULL when the create carries none or it cannot be
 * opened (*carried says which). */
static HANDLE OpenCreateToken(PIO_STACK_LOCATION stack, BOOLEAN* carried) {
    PIO_SECURITY_CONTEXT context = stack->Parameters.Create.SecurityContext;
    PSECURITY_SUBJECT_CONTEXT subject;
    PACCESS_TOKEN token;
    HANDLE handle = NULL;
    *carried = context != NULL && context->AccessState != NULL;
    if (!*carried) return NULL;
    subject = &context->AccessState->SubjectSecurityContext;
    token = subject->ClientToken != NULL ? subject->ClientToken : subject->PrimaryToken;
    if (token == NULL ||
        !NT_SUCCESS(ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, NULL, TOKEN_QUERY, NULL, KernelMode, &handle)))
        return NULL;
    return handle;
}

/* True when the opener may use the device (see the top of the file);
 * *carried: the create came with its security context. */
static BOOLEAN CallerMayOpen(PIO_STACK_LOCATION stack, BOOLEAN* carried) {
    const ULONG size = 4096;
    BOOLEAN allowed = FALSE;
    void* buffer;
    HANDLE token = OpenCreateToken(stack, carried);
    /* A create that carries its context is judged by it alone. */
    if (token == NULL && !*carried) token = OpenCallerToken();
    if (token == NULL) return FALSE;
    buffer = ExAllocatePoolWithTag(PagedPool, size, NFDRV_POOL_TAG);
    if (buffer != NULL) {
        allowed = TokenMayOpen(token, buffer, size);
        ExFreePoolWithTag(buffer, NFDRV_POOL_TAG);
    }
    ZwClose(token);
    return allowed;
}

/* Marks (in FsContext) the file object of an opener that was refused. */
static const char kRefusedOpener = 0;
#define NFDRV_REFUSED ((PVOID)&kRefusedOpener)

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceState* state = (DeviceState*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    BOOLEAN carried = FALSE;
    const BOOLEAN allowed = CallerMayOpen(stack, &carried);
    state->CreateCarriedContext = carried;
    if (!allowed) {
        DbgPrint("vexnfdrv: open refused to process %lu: not LocalSystem or Administrators\n",
                 (unsigned long)(ULONG_PTR)PsGetCurrentProcessId());
        /* Windows fails the open; Wine 8 has handed the opener its handle
         * already, so the file is marked and every request on it fails. */
        if (file != NULL) file->FsContext = NFDRV_REFUSED;
        return Complete(irp, STATUS_ACCESS_DENIED, 0);
    }
    KeWaitForSingleObject(&state->Lock, Executive, KernelMode, FALSE, NULL);
    if (file != NULL) file->FsContext2 = (PVOID)(ULONG_PTR)state->Generation;
    ++state->OpenHandles;
    KeReleaseMutex(&state->Lock, FALSE);
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    DeviceState* state = (DeviceState*)device->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file != NULL && file->FsContext == NFDRV_REFUSED) return Complete(irp, STATUS_SUCCESS, 0);
    KeWaitForSingleObject(&state->Lock, Executive, KernelMode, FALSE, NULL);
    --state->OpenHandles;
    KeReleaseMutex(&state->Lock, FALSE);
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* The status report into the system buffer; the handle that asks is not
 * counted.  After the core's lines, the image's own: open_check=context
 * when the last create was judged by its security context, else
 * open_check=thread.  Called with the lock held. */
static NTSTATUS Status(DeviceState* state, void* buffer, ULONG outputLength, ULONG_PTR* returned) {
    const char* check = state->CreateCarriedContext ? "open_check=context\n" : "open_check=thread\n";
    ULONG checkLength = 0;
    uint32_t length = NfDrvStatusText(&state->Core, (uint64_t)(ULONG_PTR)PsGetCurrentProcessId(),
                                      (uint32_t)(state->OpenHandles - 1), (char*)buffer,
                                      buffer != NULL ? outputLength : 0);
    while (check[checkLength] != '\0') ++checkLength;
    if (length > outputLength || checkLength > outputLength - length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory((char*)buffer + length, check, checkLength);
    *returned = length + checkLength;
    return STATUS_SUCCESS;
}

/* Arms a fault (nfdrv_kernel.h).  Called with the lock held. */
static NTSTATUS Fault(DeviceState* state, const void* buffer, ULONG inputLength) {
    ULONG code;
    if (buffer == NULL || inputLength != sizeof code) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&code, buffer, sizeof code);
    if (code == 0) {
        ++state->Generation;
    } else {
        state->FaultArmed = TRUE;
        state->FaultCode = code;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceState* state = (DeviceState*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* METHOD_BUFFERED: one system buffer holds the input and takes the output. */
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG_PTR returned = 0;
    NTSTATUS status;

    if (stack->FileObject != NULL && stack->FileObject->FsContext == NFDRV_REFUSED)
        return Complete(irp, STATUS_ACCESS_DENIED, 0);
    KeWaitForSingleObject(&state->Lock, Executive, KernelMode, FALSE, NULL);
    if (stack->FileObject == NULL || (ULONG)(ULONG_PTR)stack->FileObject->FsContext2 != state->Generation) {
        status = STATUS_INVALID_HANDLE;
    } else if (state->FaultArmed && code == state->FaultCode) {
        state->FaultArmed = FALSE;
        ++state->Generation;
        status = STATUS_INVALID_HANDLE;
    } else if (code == NFDRV_IOCTL_STATUS) {
        status = Status(state, buffer, outputLength, &returned);
    } else if (code == NFDRV_IOCTL_FAULT) {
        status = Fault(state, buffer, inputLength);
    } else {
        NfDrvRequest request;
        uint32_t count = 0;
        int adopted = 0;
        request.Code = code;
        request.GrantedAccess = NFDRV_ACCESS_READ | NFDRV_ACCESS_WRITE;
        request.Input = inputLength != 0 ? buffer : NULL;
        request.InputLength = inputLength;
        request.Output = outputLength != 0 ? buffer : NULL;
        request.OutputLength = outputLength;
        request.InputAdoptable = 0; /* the system buffer is the I/O manager's */
        status = StatusOfError(NfDrvCoreDispatch(&state->Core, &request, &count, &adopted));
        returned = count;
    }
    KeReleaseMutex(&state->Lock, FALSE);
    return Complete(irp, status, returned);
}

static void RemoveNames(DeviceState* state) {
    UNICODE_STRING name;
    if (state->GlobalLinkMade) {
        RtlInitUnicodeString(&name, kGlobalLinkName);
        IoDeleteSymbolicLink(&name);
        state->GlobalLinkMade = FALSE;
    }
    if (state->LinkMade) {
        RtlInitUnicodeString(&name, kLinkName);
        IoDeleteSymbolicLink(&name);
        state->LinkMade = FALSE;
    }
}

static void NTAPI DriverUnload(PDRIVER_OBJECT driver) {
    DeviceState* state;
    (void)driver;
    if (g_device == NULL) return;
    state = (DeviceState*)g_device->DeviceExtension;
    RemoveNames(state);
    /* Under the lock the dispatch routines hold: a request still in the
     * core ends before its rule set is freed. */
    KeWaitForSingleObject(&state->Lock, Executive, KernelMode, FALSE, NULL);
    NfDrvCoreShutdown(&state->Core);
    KeReleaseMutex(&state->Lock, FALSE);
    IoDeleteDevice(g_device);
    g_device = NULL;
    DbgPrint("vexnfdrv: unloaded\n");
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNICODE_STRING deviceName, linkName, globalName;
    DeviceState* state;
    NfDrvHost host = {NULL, PoolAllocate, PoolFree};
    NTSTATUS status;
    (void)registryPath;

    RtlInitUnicodeString(&deviceName, kDeviceName);
    status = IoCreateDevice(driver, sizeof(DeviceState), &deviceName, 0x8328, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status)) {
        DbgPrint("vexnfdrv: IoCreateDevice failed: 0x%08lx\n", (unsigned long)status);
        g_device = NULL;
        return status;
    }
    status = SecureDevice(g_device);
    if (!NT_SUCCESS(status))
        DbgPrint("vexnfdrv: device security not set (0x%08lx); the create dispatch checks every opener\n",
                 (unsigned long)status);
    state = (DeviceState*)g_device->DeviceExtension;
    RtlZeroMemory(state, sizeof *state);
    KeInitializeMutex(&state->Lock, 0);
    NfDrvCoreInit(&state->Core, &host);
    state->Generation = 1;

    RtlInitUnicodeString(&linkName, kLinkName);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        DbgPrint("vexnfdrv: IoCreateSymbolicLink %ls failed: 0x%08lx\n", kLinkName, (unsigned long)status);
        IoDeleteDevice(g_device);
        g_device = NULL;
        return status;
    }
    state->LinkMade = TRUE;
    /* Where "Global" is a folder of its own the second name needs a link of
     * its own; where it is a link back to the same folder (Wine: the
     * attempt fails with STATUS_OBJECT_TYPE_MISMATCH) the first link
     * already serves it. */
    RtlInitUnicodeString(&globalName, kGlobalLinkName);
    status = IoCreateSymbolicLink(&globalName, &deviceName);
    if (NT_SUCCESS(status)) {
        state->GlobalLinkMade = TRUE;
    } else {
        DbgPrint("vexnfdrv: no link of its own for %ls (0x%08lx), the first link serves it\n", kGlobalLinkName,
                 (unsigned long)status);
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = DriverUnload;
    g_device->Flags |= DO_BUFFERED_IO;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("vexnfdrv: loaded\n");
    return STATUS_SUCCESS;
}
