<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>TrayMenuText</name>
    <message>
        <source>Kill Switch</source>
        <translation>مفتاح الإيقاف</translation>
    </message>
    <message>
        <source>Velto: connecting...</source>
        <translation>Velto: جارٍ الاتصال...</translation>
    </message>
    <message>
        <source>Direct</source>
        <translation>مباشر</translation>
    </message>
    <message>
        <source>Tunnel</source>
        <translation>نفق</translation>
    </message>
    <message>
        <source>connected</source>
        <translation>متصل</translation>
    </message>
    <message>
        <source>ready</source>
        <translation>جاهز</translation>
    </message>
</context>
<context>
    <name>NavigationSidebar</name>
    <message>
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message>
        <source>Locations</source>
        <translation>المواقع</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>الوضع</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>الإعدادات</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>الحساب</translation>
    </message>
</context>
<context>
    <name>NotificationHost</name>
    <message>
        <source>Dismiss notification</source>
        <translation>إغلاق الإشعار</translation>
    </message>
</context>
<context>
    <name>ConfirmDialog</name>
    <message>
        <source>Warning</source>
        <translation>تحذير</translation>
    </message>
</context>
<context>
    <name>VeltoAppShell</name>
    <message numerus="yes">
        <source>Custom split rules updated (%n rule(s))</source>
        <translation>
            <numerusform>تم تحديث قواعد التقسيم (لا قواعد)</numerusform>
            <numerusform>تم تحديث قواعد التقسيم (%n قاعدة)</numerusform>
            <numerusform>تم تحديث قواعد التقسيم (قاعدتان)</numerusform>
            <numerusform>تم تحديث قواعد التقسيم (%n قواعد)</numerusform>
            <numerusform>تم تحديث قواعد التقسيم (%n قاعدة)</numerusform>
            <numerusform>تم تحديث قواعد التقسيم (%n قاعدة)</numerusform>
        </translation>
    </message>
</context>
</TS>
