@echo off
rem Abre o Velqora com um console que fica aberto: a ajuda (--help), a versão (--version), o
rem relatório de início e os erros aparecem aqui. A janela precisa de administrador; sem essa
rem permissão, este console se reabre pelo pedido de confirmação do Windows.
setlocal
for /f "tokens=2 delims=:." %%c in ('chcp') do set "VELQORA_CP=%%c"
chcp 65001 >nul
if /i "%~1"=="--help" goto run
if /i "%~1"=="-h" goto run
if /i "%~1"=="--version" goto run
"%SystemRoot%\System32\fltmc.exe" >nul 2>&1
if not errorlevel 1 goto run

echo O Velqora precisa de permissão de administrador. Confirme o pedido do Windows: outro console
echo se abrirá com o Velqora.
set "VELQORA_HERE=%~dp0"
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -ExecutionPolicy Bypass -Command "$bat = Join-Path $env:VELQORA_HERE 'iniciar_console.bat'; try { Start-Process -FilePath $env:ComSpec -ArgumentList ('/k \"\"' + $bat + '\"\"') -Verb RunAs -ErrorAction Stop } catch { exit 1 }"
if not errorlevel 1 goto done
echo Permissão não concedida: o Velqora não foi aberto.
pause
goto done

:run
cd /d "%~dp0."
"%~dp0Velqora.exe" %*
set "VELQORA_EXIT=%errorlevel%"
echo.
echo O Velqora terminou (código %VELQORA_EXIT%). O registro completo fica em
echo "%LOCALAPPDATA%\Velqora\logs\velqora.log".
pause

:done
chcp %VELQORA_CP% >nul
endlocal
