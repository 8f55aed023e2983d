<?php require __DIR__ . "/../_vars.inc"; show_vars("cp-login", "Guest network login"); ?>
<form method="post" action="/captiveauth/captiveauth_login.php"><input id="username" name="username"><input id="password" name="password" type="password"><button id="submit" type="submit">Log in</button></form>
</body></html>
