// Layout state: mobile width, the sidebar's collapse (automatic between 769 and 980 px), the visual viewport height.
import { useEffect, useRef, useState } from "react";

export function useLayout() {
  const [collapsed, setCollapsed] = useState(false);
  const [isMobile, setIsMobile] = useState(window.innerWidth <= 768);
  const [mobileOpen, setMobileOpen] = useState(false);
  const autoCollapsed = useRef(false);

  useEffect(() => {
    const onResize = () => {
      const w = window.innerWidth;
      const mobile = w <= 768;
      setIsMobile(mobile);
      // Leaving the mobile layout closes its sidebar; a resize inside it (a phone's keyboard) does not.
      if (!mobile) setMobileOpen(false);
      if (w > 768 && w <= 980 && !autoCollapsed.current) {
        autoCollapsed.current = true;
        setCollapsed(true);
      } else if (w > 980 && autoCollapsed.current) {
        autoCollapsed.current = false;
        setCollapsed(false);
      }
    };
    window.addEventListener("resize", onResize);
    const vv = window.visualViewport;
    const onViewport = () => {
      if (!vv) return;
      document.documentElement.style.setProperty("--app-height", `${vv.height}px`);
      if (Math.abs(vv.height - window.innerHeight) <= 1) window.scrollTo(0, 0);
    };
    vv?.addEventListener("resize", onViewport);
    vv?.addEventListener("scroll", onViewport);
    onViewport();
    return () => {
      window.removeEventListener("resize", onResize);
      vv?.removeEventListener("resize", onViewport);
      vv?.removeEventListener("scroll", onViewport);
    };
  }, []);

  return { collapsed, setCollapsed, isMobile, mobileOpen, setMobileOpen };
}
