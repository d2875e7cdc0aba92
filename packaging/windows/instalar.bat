@echo off
rem Confere o que o Velqora precisa neste Windows: Windows 10 ou 11 de 64 bits (x64), o
rem Microsoft Edge, que mostra a janela do Velqora, e os arquivos desta pasta. Diz o que falta e
rem onde obter; não baixa nem instala nada por conta própria.
setlocal EnableExtensions
for /f "tokens=2 delims=:." %%c in ('chcp') do set "VELQORA_CP=%%c"
chcp 65001 >nul
set "VELQORA_FALTA=0"
echo Velqora: conferindo este computador.
echo.

rem Windows 10 e 11 dizem versão 10.0 (o comando ver mostra a versão que os programas recebem).
set "VELQORA_WINDOWS="
set "VELQORA_VER="
for /f "tokens=*" %%v in ('ver') do set "VELQORA_VER=%%v"
if defined VELQORA_VER if not "%VELQORA_VER: 10.0.=%"=="%VELQORA_VER%" set "VELQORA_WINDOWS=1"
if defined VELQORA_WINDOWS goto windows_ok
echo [falta] Windows 10 ou 11. Este computador tem uma versão anterior do Windows; o Velqora
echo         funciona apenas no Windows 10 ou 11. Atualize pelo Windows Update ou em
echo         https://www.microsoft.com/pt-br/software-download/windows11
set "VELQORA_FALTA=1"
goto arquitetura
:windows_ok
echo [ok]    Windows 10 ou 11.

:arquitetura
set "VELQORA_ARQ=%PROCESSOR_ARCHITECTURE%"
if defined PROCESSOR_ARCHITEW6432 set "VELQORA_ARQ=%PROCESSOR_ARCHITEW6432%"
if /i "%VELQORA_ARQ%"=="AMD64" goto arquitetura_ok
echo [falta] Windows de 64 bits para processadores x64 (Intel ou AMD). Este Windows é
echo         %VELQORA_ARQ%; o Velqora não funciona nele.
set "VELQORA_FALTA=1"
goto edge
:arquitetura_ok
echo [ok]    Windows de 64 bits (x64).

:edge
rem O mesmo Edge que o Velqora procura: o caminho registrado pelo próprio Edge no Windows ou a
rem pasta dele em Arquivos de Programas.
set "VELQORA_EDGE="
for /f "tokens=2,*" %%a in ('%SystemRoot%\System32\reg.exe query "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe" /ve /reg:64 2^>nul') do if "%%a"=="REG_SZ" set "VELQORA_EDGE=%%b"
if defined VELQORA_EDGE if not exist "%VELQORA_EDGE%" set "VELQORA_EDGE="
if not defined VELQORA_EDGE for /f "tokens=2,*" %%a in ('%SystemRoot%\System32\reg.exe query "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe" /ve /reg:32 2^>nul') do if "%%a"=="REG_SZ" set "VELQORA_EDGE=%%b"
if defined VELQORA_EDGE if not exist "%VELQORA_EDGE%" set "VELQORA_EDGE="
if not defined VELQORA_EDGE if exist "%ProgramFiles(x86)%\Microsoft\Edge\Application\msedge.exe" set "VELQORA_EDGE=%ProgramFiles(x86)%\Microsoft\Edge\Application\msedge.exe"
if not defined VELQORA_EDGE if exist "%ProgramFiles%\Microsoft\Edge\Application\msedge.exe" set "VELQORA_EDGE=%ProgramFiles%\Microsoft\Edge\Application\msedge.exe"
if defined VELQORA_EDGE goto edge_ok
echo [falta] Microsoft Edge. A janela do Velqora abre no Edge, que não foi encontrado. Instale-o
echo         pelo Windows Update ou em https://www.microsoft.com/pt-br/edge e execute
echo         instalar.bat de novo.
set "VELQORA_FALTA=1"
goto arquivos
:edge_ok
echo [ok]    Microsoft Edge: "%VELQORA_EDGE%"

:arquivos
set "VELQORA_ARQUIVOS=1"
if not exist "%~dp0Velqora.exe" set "VELQORA_ARQUIVOS=0"
if not exist "%~dp0Velqora-Driver.exe" set "VELQORA_ARQUIVOS=0"
if not exist "%~dp0Velqora-Recovery.exe" set "VELQORA_ARQUIVOS=0"
if not exist "%~dp0frontend\index.html" set "VELQORA_ARQUIVOS=0"
if not exist "%~dp0assets\icon.ico" set "VELQORA_ARQUIVOS=0"
if "%VELQORA_ARQUIVOS%"=="1" goto arquivos_ok
echo [falta] Arquivos do Velqora nesta pasta: Velqora.exe, Velqora-Driver.exe,
echo         Velqora-Recovery.exe e as pastas frontend e assets vêm juntos no arquivo ZIP.
echo         Extraia o ZIP inteiro de novo em uma pasta sua e execute instalar.bat de lá.
set "VELQORA_FALTA=1"
goto resumo
:arquivos_ok
echo [ok]    Arquivos do Velqora nesta pasta.

:resumo
echo.
if "%VELQORA_FALTA%"=="0" goto pronto
echo Resolva o que falta acima e execute instalar.bat de novo.
set "VELQORA_SAIDA=1"
goto fim
:pronto
echo Tudo pronto. Execute iniciar.bat para abrir o Velqora.
set "VELQORA_SAIDA=0"

:fim
pause
chcp %VELQORA_CP% >nul
exit /b %VELQORA_SAIDA%
