<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_TW">
<context>
    <name>ConnectionText</name>
    <message>
        <source>等待連線...</source>
        <translation>Waiting...</translation>
    </message>
    <message>
        <source>連線中...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>已連線！</source>
        <translation>Connected!</translation>
    </message>
    <message>
        <source>未連線！</source>
        <translation>Not connected!</translation>
    </message>
</context>
<context>
    <name>DesktopNotice</name>
    <message>
        <source>開啟資料夾</source>
        <translation>Open Folder</translation>
    </message>
    <message>
        <source>收到訊息</source>
        <translation>Message received</translation>
    </message>
    <message numerus="yes">
        <source>收到 %n 則訊息</source>
        <translation>
            <numerusform>%n message received</numerusform>
            <numerusform>%n messages received</numerusform>
        </translation>
    </message>
    <message>
        <source>存放於 %1</source>
        <translation>Saved in %1</translation>
    </message>
    <message>
        <source>收到檔案 %1</source>
        <translation>File received: %1</translation>
    </message>
    <message numerus="yes">
        <source>收到 %n 個檔案</source>
        <translation>
            <numerusform>%n file received</numerusform>
            <numerusform>%n files received</numerusform>
        </translation>
    </message>
    <message>
        <source>最後一個：%1
%2</source>
        <translation>Last: %1
%2</translation>
    </message>
</context>
<context>
    <name>FileBatch</name>
    <message>
        <source>檔案不存在</source>
        <translation>the file does not exist</translation>
    </message>
    <message>
        <source>只能傳送檔案</source>
        <translation>only files can be sent</translation>
    </message>
    <message>
        <source>檔案太大（上限為 2,147,483,647 Bytes）</source>
        <translation>file too large (at most 2,147,483,647 Bytes)</translation>
    </message>
    <message>
        <source>第 %1/%2 個：%3  %4 / %5 Bytes</source>
        <translation>File %1 of %2: %3  %4 / %5 Bytes</translation>
    </message>
    <message>
        <source>檔案傳輸完畢！</source>
        <translation>File transfer complete!</translation>
    </message>
    <message numerus="yes">
        <source>%n 個檔案傳輸完畢！</source>
        <translation>
            <numerusform>%n file sent!</numerusform>
            <numerusform>All %n files sent!</numerusform>
        </translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>未傳送</source>
        <translation>not sent</translation>
    </message>
    <message numerus="yes">
        <source>已傳送 %1/%n 個檔案</source>
        <translation>
            <numerusform>%1 of %n file sent</numerusform>
            <numerusform>%1 of %n files sent</numerusform>
        </translation>
    </message>
    <message>
        <source>：</source>
        <translation>: </translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>未傳送：</source>
        <translation>Not sent:</translation>
    </message>
    <message numerus="yes">
        <source>%1 等 %n 個檔案</source>
        <translation>
            <numerusform>%1 (%n file)</numerusform>
            <numerusform>%1 and others (%n files)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>FileSave</name>
    <message>
        <source>檔案 %1 無法儲存：%2</source>
        <translation>File %1 could not be saved: %2</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>錯誤</source>
        <translation>Error</translation>
    </message>
    <message numerus="yes">
        <source>（%n 次）</source>
        <translation>
            <numerusform> (%n time)</numerusform>
            <numerusform> (%n times)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StreamOutcome</name>
    <message>
        <source>傳輸完畢</source>
        <translation>transfer complete</translation>
    </message>
    <message>
        <source>傳輸已中止</source>
        <translation>transfer stopped</translation>
    </message>
    <message>
        <source>找不到對方的位址</source>
        <translation>the peer&apos;s address was not found</translation>
    </message>
    <message>
        <source>對方沒有回應</source>
        <translation>no answer from the peer</translation>
    </message>
    <message>
        <source>檔案太大</source>
        <translation>file too large</translation>
    </message>
    <message>
        <source>收到的資料格式不對</source>
        <translation>the data received is malformed</translation>
    </message>
    <message>
        <source>檔案在傳送中被更改</source>
        <translation>the file changed while it was sent</translation>
    </message>
    <message>
        <source>無法讀取檔案</source>
        <translation>cannot read the file</translation>
    </message>
    <message>
        <source>無法寫入檔案</source>
        <translation>cannot write the file</translation>
    </message>
</context>
<context>
    <name>SystemError</name>
    <message>
        <source>磁碟空間不足</source>
        <translation>disk full</translation>
    </message>
    <message>
        <source>超過磁碟配額</source>
        <translation>disk quota exceeded</translation>
    </message>
    <message>
        <source>檔案太大</source>
        <translation>file too large</translation>
    </message>
    <message>
        <source>磁碟讀寫錯誤</source>
        <translation>disk input/output error</translation>
    </message>
    <message>
        <source>沒有存取權限</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>磁碟為唯讀</source>
        <translation>the disk is read-only</translation>
    </message>
    <message>
        <source>檔名太長</source>
        <translation>file name too long</translation>
    </message>
    <message>
        <source>檔名無效</source>
        <translation>invalid file name</translation>
    </message>
    <message>
        <source>已有同名的資料夾</source>
        <translation>a folder of that name exists</translation>
    </message>
    <message>
        <source>找不到資料夾或檔案</source>
        <translation>no such folder or file</translation>
    </message>
    <message>
        <source>開啟的檔案太多</source>
        <translation>too many open files</translation>
    </message>
    <message>
        <source>記憶體不足</source>
        <translation>out of memory</translation>
    </message>
    <message>
        <source>對方拒絕連線</source>
        <translation>the peer refused the connection</translation>
    </message>
    <message>
        <source>連線被對方中斷</source>
        <translation>the peer broke the connection</translation>
    </message>
    <message>
        <source>連線已中止</source>
        <translation>connection aborted</translation>
    </message>
    <message>
        <source>連線逾時</source>
        <translation>connection timed out</translation>
    </message>
    <message>
        <source>無法連到對方</source>
        <translation>cannot reach the peer</translation>
    </message>
    <message>
        <source>通訊埠已被使用</source>
        <translation>the port is already in use</translation>
    </message>
    <message>
        <source>本機沒有這個位址</source>
        <translation>this computer has no such address</translation>
    </message>
    <message>
        <source>系統錯誤 %1</source>
        <translation>system error %1</translation>
    </message>
    <message>
        <source>網路錯誤：%1</source>
        <translation>Network error: %1</translation>
    </message>
    <message>
        <source>無法鎖定檔案</source>
        <translation>the file cannot be locked</translation>
    </message>
    <message>
        <source>正被其他程式使用</source>
        <translation>in use by another program</translation>
    </message>
</context>
<context>
    <name>TCaptureForm</name>
    <message>
        <source>傳送畫面</source>
        <translation>Show My Camera</translation>
    </message>
    <message>
        <source>每秒張數</source>
        <translation>Pictures/s</translation>
    </message>
    <message>
        <source>攝影機畫面</source>
        <translation>Camera picture</translation>
    </message>
    <message>
        <source>攝影機正被其他程式使用！</source>
        <translation>The camera is in use by another program!</translation>
    </message>
    <message>
        <source>沒有存取攝影機的權限</source>
        <translation>No permission to use the camera</translation>
    </message>
    <message>
        <source>此電腦並未安裝CCD！</source>
        <translation>This computer has no camera!</translation>
    </message>
    <message>
        <source>攝影機已中斷連線！</source>
        <translation>The camera was disconnected!</translation>
    </message>
</context>
<context>
    <name>TEstablishForm</name>
    <message>
        <source>建立連線</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>連線模式</source>
        <translation>Mode</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Client</source>
        <translation>Client</translation>
    </message>
    <message>
        <source>連線</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>遠端IP</source>
        <translation>Peer IP</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>狀態</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>斷線</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>本機IP</source>
        <translation>My IP</translation>
    </message>
    <message>
        <source>請先選擇連線模式！</source>
        <translation>Choose server or client first!</translation>
    </message>
    <message>
        <source>請輸入Port！</source>
        <translation>Enter a port!</translation>
    </message>
    <message>
        <source>請輸入IP和Port！</source>
        <translation>Enter an IP address and a port!</translation>
    </message>
</context>
<context>
    <name>TGetCaptureForm</name>
    <message>
        <source>接收畫面</source>
        <translation>Peer&apos;s Camera</translation>
    </message>
    <message>
        <source>畫面</source>
        <translation>Picture</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>目前並未連線！</source>
        <translation>Not connected!</translation>
    </message>
    <message>
        <source>連線中斷！</source>
        <translation>Connection lost!</translation>
    </message>
    <message>
        <source>無法連線！</source>
        <translation>Cannot connect!</translation>
    </message>
    <message>
        <source>接收端中止檔案傳輸！</source>
        <translation>The receiver stopped the file transfer!</translation>
    </message>
    <message>
        <source>傳送端中止檔案傳輸！</source>
        <translation>The sender stopped the file transfer!</translation>
    </message>
    <message>
        <source>建 立 連 線</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>傳 送 訊 息</source>
        <translation>Messages</translation>
    </message>
    <message>
        <source>傳 送 檔 案</source>
        <translation>Send Files</translation>
    </message>
    <message>
        <source>傳 送 畫 面</source>
        <translation>Show Camera</translation>
    </message>
    <message>
        <source>取得遠端畫面</source>
        <translation>Watch Peer</translation>
    </message>
    <message>
        <source>目前並未連接網路！</source>
        <translation>Not connected to a network!</translation>
    </message>
</context>
<context>
    <name>TMessageForm</name>
    <message>
        <source>（較早的訊息已省略）</source>
        <translation>(older messages left out)</translation>
    </message>
    <message>
        <source>傳送訊息</source>
        <translation>Messages</translation>
    </message>
    <message>
        <source>接收</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>傳送</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>送出</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>&lt;傳送&gt;</source>
        <translation>&lt;Sent&gt;</translation>
    </message>
    <message>
        <source>&lt;接收&gt;</source>
        <translation>&lt;Received&gt;</translation>
    </message>
</context>
<context>
    <name>TReceiveForm</name>
    <message>
        <source>接收檔案</source>
        <translation>Receive File</translation>
    </message>
    <message>
        <source>檔 名</source>
        <translation>File</translation>
    </message>
    <message>
        <source>中止傳輸</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>傳輸進度</source>
        <translation>Transfer progress</translation>
    </message>
    <message numerus="yes">
        <source>已收到 %n 個檔案</source>
        <translation>
            <numerusform>%n file received</numerusform>
            <numerusform>%n files received</numerusform>
        </translation>
    </message>
    <message>
        <source>%1，最後一個：%2</source>
        <translation>%1, the last: %2</translation>
    </message>
    <message>
        <source>檔案傳輸完畢！</source>
        <translation>File transfer complete!</translation>
    </message>
    <message>
        <source>已存為 %1</source>
        <translation>Saved as %1</translation>
    </message>
    <message>
        <source>目前並沒有檔案正在傳輸！</source>
        <translation>No file is being transferred!</translation>
    </message>
    <message>
        <source>檔案傳輸中止！</source>
        <translation>File transfer stopped!</translation>
    </message>
</context>
<context>
    <name>TSendForm</name>
    <message>
        <source>檔案傳輸完畢！</source>
        <translation>File transfer complete!</translation>
    </message>
    <message>
        <source>檔案傳輸失敗：</source>
        <translation>File transfer failed: </translation>
    </message>
    <message>
        <source>傳送檔案</source>
        <translation>Send Files</translation>
    </message>
    <message>
        <source>檔 名</source>
        <translation>File</translation>
    </message>
    <message>
        <source>選取檔案</source>
        <translation>Choose...</translation>
    </message>
    <message>
        <source>中止傳輸</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>傳輸進度</source>
        <translation>Transfer progress</translation>
    </message>
    <message>
        <source>只能傳送檔案，資料夾不會傳送！</source>
        <translation>Only files are sent, not folders!</translation>
    </message>
    <message>
        <source>請先選取檔案！</source>
        <translation>Choose a file first!</translation>
    </message>
    <message>
        <source>目前已有檔案正在傳輸！</source>
        <translation>A file is already being transferred!</translation>
    </message>
    <message>
        <source>檔案太大，無法傳送（上限為 2,147,483,647 Bytes）！</source>
        <translation>The file is too large to send (at most 2,147,483,647 Bytes)!</translation>
    </message>
    <message numerus="yes">
        <source>已傳送 %1/%n 個檔案</source>
        <translation>
            <numerusform>%1 of %n file sent</numerusform>
            <numerusform>%1 of %n files sent</numerusform>
        </translation>
    </message>
    <message>
        <source>目前並沒有檔案正在傳輸！</source>
        <translation>No file is being transferred!</translation>
    </message>
    <message>
        <source>檔案傳輸中止！</source>
        <translation>File transfer stopped!</translation>
    </message>
    <message>
        <source>傳送檔案</source>
        <comment>button</comment>
        <translation>Send</translation>
    </message>
    <message>
        <source>只能傳送檔案，%1 不會傳送！</source>
        <translation>Only files can be sent: %1 is not sent!</translation>
    </message>
</context>
<context>
    <name>TSpeedLine</name>
    <message>
        <source>傳輸速度</source>
        <translation>Transfer speed</translation>
    </message>
</context>
<context>
    <name>TStatusBar</name>
    <message>
        <source>狀態</source>
        <translation>Status</translation>
    </message>
</context>
<context>
    <name>TransferRate</name>
    <message>
        <source>%1，剩餘時間不明</source>
        <translation>%1, time left unknown</translation>
    </message>
    <message>
        <source>%1，剩餘 %2</source>
        <translation>%1, %2 left</translation>
    </message>
    <message>
        <source>不到 1 秒</source>
        <translation>less than a second</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 分</source>
        <translation>%1 min</translation>
    </message>
    <message>
        <source>%1 分 %2 秒</source>
        <translation>%1 min %2 s</translation>
    </message>
    <message>
        <source>%1 小時</source>
        <translation>%1 h</translation>
    </message>
    <message>
        <source>%1 小時 %2 分</source>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source>%1，%2，平均 %3</source>
        <translation>%1 in %2, average %3</translation>
    </message>
</context>
</TS>
