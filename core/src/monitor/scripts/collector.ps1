$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue'
$u=New-Object Text.UTF8Encoding $false;[Console]::OutputEncoding=$u;$OutputEncoding=$u
$o=@{OperationTimeoutSec=5}
function Q($c,$p){Get-CimInstance -ClassName $c -Property $p @o}
$me=Get-Process -Id $PID
$r=[ordered]@{collector_pid=$PID;collector_cpu_seconds=0;collector_rss=0;os='Windows';arch=$env:PROCESSOR_ARCHITECTURE;networks=@();processes=@();disks=@();warnings=@()}
$A=$req.Contains('A')
try{
if($A){$c=@(Q Win32_PerfFormattedData_PerfOS_Processor 'Name,PercentUserTime,PercentPrivilegedTime')
$t=$c|?{$_.Name -eq '_Total'}
if($t){$r.cpu_user_percent=[double]$t.PercentUserTime;$r.cpu_system_percent=[double]$t.PercentPrivilegedTime
$r.cpu_percent=[Math]::Min(100,$r.cpu_user_percent+$r.cpu_system_percent);if($c.Count -gt 1){$r.cores=$c.Count-1}}}
if(-not $r.Contains('cpu_percent')){$w=0;$s=0
foreach($x in Q Win32_Processor 'LoadPercentage,NumberOfLogicalProcessors'){$n=[int]$x.NumberOfLogicalProcessors;$w+=[double]$x.LoadPercentage*$n;$s+=$n}
if($s -gt 0){$r.cpu_percent=$w/$s;$r.cores=$s}}}catch{$r.warnings+='cpu_unavailable'}
try{$x=Q Win32_OperatingSystem 'TotalVisibleMemorySize,FreePhysicalMemory,LastBootUpTime,Version'
$r.memory_total=[uint64]$x.TotalVisibleMemorySize*1024;$r.memory_used=([uint64]$x.TotalVisibleMemorySize-[uint64]$x.FreePhysicalMemory)*1024
$r.uptime_seconds=((Get-Date)-$x.LastBootUpTime).TotalSeconds;$r.release=[string]$x.Version}catch{$r.warnings+='memory_unavailable'}
try{$r.networks=@(Q Win32_PerfRawData_Tcpip_NetworkInterface 'Name,BytesReceivedPersec,BytesSentPersec'|%{[ordered]@{name=$_.Name;rx_bytes=[uint64]$_.BytesReceivedPersec;tx_bytes=[uint64]$_.BytesSentPersec}})}catch{$r.warnings+='network_unavailable'}
if($req.Contains('D')){try{$r.disks=@(Q Win32_LogicalDisk 'DeviceID,DriveType,Size,FreeSpace'|?{$_.DriveType -eq 3}|%{[ordered]@{path=$_.DeviceID;total=[uint64]$_.Size;available=[uint64]$_.FreeSpace;used=[uint64]$_.Size-[uint64]$_.FreeSpace}})}catch{$r.warnings+='disk_unavailable'}}
if($req.Contains('I')){try{$r.disk_io=@(Q Win32_PerfRawData_PerfDisk_PhysicalDisk 'Name,DiskReadBytesPersec,DiskWriteBytesPersec'|?{$_.Name -ne '_Total'}|select -First 64|%{[ordered]@{name=$_.Name;read_bytes=[uint64]$_.DiskReadBytesPersec;write_bytes=[uint64]$_.DiskWriteBytesPersec}})}catch{$r.warnings+='disk_io_unavailable'}}
if($req.Contains('P')){$l=256;if($A){$l=768}
$ps=@(if($A){try{Get-Process -IncludeUserName}catch{Get-Process}}else{Get-Process})
if($ps.Count -gt $l){$r.warnings+='process_limit';$ps=$ps[0..($l-1)]}
$r.processes=@($ps|%{$e=[ordered]@{pid=$_.Id;name=$_.ProcessName;start=''}
try{$e.start=[string]$_.StartTime.ToUniversalTime().Ticks}catch{}
if($_.CPU -ne $null){$e.cpu_seconds=[double]$_.CPU};$e.rss=[uint64]$_.WorkingSet64
if($_.UserName){$e.user=[string]$_.UserName};if($A){$e.threads=$_.Threads.Count};$e})}
if($req.Contains('H')){try{$x=Q Win32_ComputerSystem 'Model,NumberOfLogicalProcessors';$r.hardware=[string]$x.Model;$r.cores=[int]$x.NumberOfLogicalProcessors}catch{}}
$me.Refresh();$r.collector_cpu_seconds=$me.TotalProcessorTime.TotalSeconds;$r.collector_rss=[uint64]$me.WorkingSet64
[Console]::Out.Write(($r|ConvertTo-Json -Compress -Depth 5)+"`n@end`n");[Console]::Out.Flush()
