@echo off
rem Abre o Velqora a partir desta pasta. O próprio Velqora pede ao Windows a permissão de
rem administrador (a janela de confirmação do Controle de Conta de Usuário) antes de abrir.
setlocal
if exist "%~dp0Velqora.exe" goto start
for /f "tokens=2 delims=:." %%c in ('chcp') do set "VELQORA_CP=%%c"
chcp 65001 >nul
echo Velqora.exe não está nesta pasta. Extraia o arquivo ZIP inteiro e execute iniciar.bat de novo.
pause
chcp %VELQORA_CP% >nul
exit /b 1
:start
start "" /d "%~dp0." "%~dp0Velqora.exe" %*
endlocal
