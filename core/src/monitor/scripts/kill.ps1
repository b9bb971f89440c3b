$ErrorActionPreference = 'Stop'
$p = $null
try {
  try { $p = [System.Diagnostics.Process]::GetProcessById(__PID__) } catch { exit 41 }
  $null = $p.Handle
  if ($p.StartTime.ToUniversalTime().Ticks -ne [UInt64]'__START__') { exit 41 }
  $p.Kill()
  exit 0
} catch {
  try { if ($p -ne $null) { $p.Refresh(); if ($p.HasExited) { exit 41 } } } catch { exit 41 }
  exit 42
} finally {
  if ($p -ne $null) { $p.Dispose() }
}
