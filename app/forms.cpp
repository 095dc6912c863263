// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/forms.h"

#include "app/establishform.h"
#include "app/mainform.h"
#include "chat/messageform.h"
#include "picture/cameracapture.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "desktop/scratchfolder.h"
#include "transfer/receiveform.h"
#include "transfer/filesave.h"
#include "transfer/sendform.h"

#include <QDir>

#include <cstdio>

#include <unistd.h>

void CreateForms()
{
    // What a copy that died while receiving left behind; not what a running copy holds.
    TempFile::sweep(QDir::current());
    // The main form's socket handlers use several of the other windows without a null test, so no
    // socket may open before they exist.
    MainForm = new TMainForm;
    EstablishForm = new TEstablishForm;
    MessageForm = new TMessageForm;
    SendForm = new TSendForm;
    ReceiveForm = new TReceiveForm;
    CaptureForm = new TCaptureForm;
    GetCaptureForm = new TGetCaptureForm;
}

void DestroyForms()
{
    // Reverse order of creation. exchange clears each pointer before the destructor runs, so tests
    // such as "if (SendForm)" see null, not a window half destroyed.
    delete std::exchange(GetCaptureForm, nullptr);
    delete std::exchange(CaptureForm, nullptr);
    delete std::exchange(ReceiveForm, nullptr);
    delete std::exchange(SendForm, nullptr);
    delete std::exchange(MessageForm, nullptr);
    delete std::exchange(EstablishForm, nullptr);
    delete std::exchange(MainForm, nullptr);
}

void FinishRun(int status)
{
    const bool joined = CameraCapture::waitForThreads(2000);
    // Done before the branch, as _exit below runs no destructors or exit handlers.
    ScratchFolder::finish();
    if (joined)
        return;
    // _exit need not flush stdio buffers, so they are written out first.
    std::fflush(nullptr);
    ::_exit(status);
}
