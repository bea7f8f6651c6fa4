<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="sv">
<context>
    <name>TrayMenuText</name>
    <message>
        <source>Velto</source>
        <translation>Velto</translation>
    </message>
</context>
</TS>
