<?php require __DIR__ . "/../_vars.inc"; show_vars("vpn-index", "VPN portal"); ?>
<form method="post" action="/dynamic-vpn/login.php"><input id="username" name="username"><input id="password" name="password" type="password"><button id="submit" type="submit">Log in</button></form>
</body></html>
