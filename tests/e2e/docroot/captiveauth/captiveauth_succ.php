<?php require __DIR__ . "/../_vars.inc"; show_vars("cp-succ", "Logged in"); ?>
<p id="cp-ok">Guest login succeeded</p>
</body></html>
